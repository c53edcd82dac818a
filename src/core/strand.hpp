// Strand normalisation: the four bases, the two character maps, and putting a substitution on the
// pyrimidine strand.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <array>
#include <string>
#include <string_view>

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

}  // namespace mutcontextor
