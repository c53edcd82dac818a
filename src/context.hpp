// Strand normalisation, window orientation and flank cut, and the annotation scan that turns
// every mutation record into its output row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "records.hpp"
#include "vcf.hpp"

namespace mutcontextor {

inline constexpr std::array<std::string_view, 4> BASES{"A", "C", "G", "T"};

namespace detail {
// A character map as a 256-entry table: absent keys map to themselves.
using CharMap = std::array<char, 256>;
constexpr CharMap make_char_map(std::string_view keys, std::string_view values) {
    CharMap map{};
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<char>(i);
    for (std::size_t i = 0; i < keys.size(); ++i) map[static_cast<unsigned char>(keys[i])] = values[i];
    return map;
}
}  // namespace detail

inline constexpr detail::CharMap PURINE_COMPLEMENT = detail::make_char_map("AG", "TC");
inline constexpr detail::CharMap BASE_COMPLEMENT = detail::make_char_map("ACGT", "TGCA");

inline constexpr char map_char(const detail::CharMap& map, char c) noexcept {
    return map[static_cast<unsigned char>(c)];
}

// True when the text is exactly one of BASES.
constexpr bool is_base(std::string_view text) noexcept {
    return text.size() == 1 && (text[0] == 'A' || text[0] == 'C' || text[0] == 'G' || text[0] == 'T');
}

struct NormalisedSubstitution {
    std::string_view reference;  // the reference mapped through PURINE_COMPLEMENT
    std::string_view alternate;  // complemented when flipped, else the alternate as given
    bool flipped;
};

// Puts a substitution on the pyrimidine strand. A normalised reference of several characters is
// written into `reference_storage`, which the returned view then refers to (a one-character one
// is a constant); the alternate view refers either to the argument or to a constant.
NormalisedSubstitution normalise_substitution(std::string_view reference, std::string_view alternate,
                                              std::string& reference_storage);

// Reverse complements the window in place when the substitution was flipped.
void orient_window(std::span<char> window, bool flipped) noexcept;

struct Flanks {
    std::string_view left;
    std::string_view right;
};

// Cuts the oriented window around the variant's own base, which goes into neither flank. For a
// full window the variant stands at the middle index, window.size() / 2.
Flanks split_flanks(std::string_view window, std::size_t variant_index) noexcept;

// Index of the variant's base in a window of `length` bytes starting at `start`, after
// orientation.
std::size_t variant_index_in_window(std::uint64_t position, std::uint64_t start, std::size_t length,
                                    bool flipped) noexcept;

// Writes left "[" reference ">" alternate "]" right into `label`.
void format_context_label(std::string_view left, std::string_view reference, std::string_view alternate,
                          std::string_view right, std::string& label);

// Replaces every record of the list by its output row: the record's `text` becomes the id of its
// context label. Writes the progress line on `progress_fd`. Returns the first stage failure.
std::optional<StageFailure> annotate_records(RecordList& list, const SiteIndex& index,
                                             std::string_view ref_genome_path, std::uint64_t context,
                                             int progress_fd = 1);

}  // namespace mutcontextor
