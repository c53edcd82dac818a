// The single-base substitution catalogue (SBS): its classes in the order of the COSMIC signature
// tables, and the class of a labelled substitution. The scan calls class_index for every kept
// substitution of a catalogue run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"

namespace mutcontextor::engine {

// The largest half-width a catalogue takes.
inline constexpr std::uint64_t largest_catalogue_half_width = 4;

// The number of classes of a catalogue with `half_width` bases on each side: 6 substitutions
// times 4^half_width left flanks times 4^half_width right flanks.
constexpr std::size_t sbs_class_count(std::uint64_t half_width) noexcept { return std::size_t{6} << (4 * half_width); }

// The mutation classes of a context with h = context / 2 bases on each side, in catalogue
// order, that of the COSMIC signature tables: by substitution (C>A, C>G, C>T, T>A, T>C, T>G),
// then by the left flank, then by the right flank, each flank a word with A < C < G < T.
std::vector<std::string> mutation_classes(std::uint64_t context);

// A base's place in A < C < G < T, or -1 for any other letter.
constexpr int base_value(char base) noexcept {
    return base == 'A' ? 0 : base == 'C' ? 1 : base == 'G' ? 2 : base == 'T' ? 3 : -1;
}

// The catalogue class of a label, or -1 when it is not one of the classes.
inline std::int64_t class_index(const Flanks& flanks, std::string_view reference, char alternate,
                         std::uint64_t half_width) noexcept {
    if (reference.size() != 1 || flanks.left.size() != half_width || flanks.right.size() != half_width) return -1;
    int substitution;
    const char r = reference[0];
    if (r == 'C') substitution = alternate == 'A' ? 0 : alternate == 'G' ? 1 : alternate == 'T' ? 2 : -1;
    else if (r == 'T') substitution = alternate == 'A' ? 3 : alternate == 'C' ? 4 : alternate == 'G' ? 5 : -1;
    else return -1;
    if (substitution < 0) return -1;
    std::int64_t left = 0, right = 0;
    for (const char c : flanks.left) {
        const int value = base_value(c);
        if (value < 0) return -1;
        left = left * 4 + value;
    }
    for (const char c : flanks.right) {
        const int value = base_value(c);
        if (value < 0) return -1;
        right = right * 4 + value;
    }
    const std::int64_t words = std::int64_t{1} << (2 * half_width);  // flanks of h letters
    return (substitution * words + left) * words + right;
}

}  // namespace mutcontextor::engine
