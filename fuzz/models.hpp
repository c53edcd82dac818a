// Models shared by the fuzz targets, written from the rules alone, to check the core against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_models {

// UTF-8 by decoding: lead byte gives the length, continuation bytes give the code point, which
// must not be overlong, a surrogate or above U+10FFFF.
inline bool model_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t code;
        if (lead < 0x80) { length = 1; code = lead; }
        else if ((lead & 0xE0) == 0xC0) { length = 2; code = lead & 0x1F; }
        else if ((lead & 0xF0) == 0xE0) { length = 3; code = lead & 0x0F; }
        else if ((lead & 0xF8) == 0xF0) { length = 4; code = lead & 0x07; }
        else return false;
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if ((byte & 0xC0) != 0x80) return false;
            code = (code << 6) | (byte & 0x3F);
        }
        static constexpr std::uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// The parts of a text between separators: one more than the separators it holds.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    parts.push_back(text.substr(from));
    return parts;
}

}  // namespace fuzz_models

namespace fuzz_models {

// The ID-83 class name of the indel REF > ALT at `position` (0-based, REF's first base) of
// `genome`, or why it has none ("complex", "equal", "not_base", "past_end", "reference_mismatch"),
// from the definitions alone: the alleles trimmed of their common suffix then prefix; the event's
// placements are every place where the same change gives the same sequence, and the leftmost
// is the one classified; the unit is the whole indel sequence there; its whole copies are counted
// 3' of the event; a deletion's microhomology is how far it can slide (placements less one).
inline std::string model_indel_class(std::string_view genome, std::uint64_t position, std::string reference,
                                     std::string alternate) {
    auto upper_text = [](std::string& text) {
        for (char& c : text) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    };
    upper_text(reference);
    upper_text(alternate);
    while (!reference.empty() && !alternate.empty() && reference.back() == alternate.back()) {
        reference.pop_back();
        alternate.pop_back();
    }
    std::size_t common = 0;
    while (common < reference.size() && common < alternate.size() && reference[common] == alternate[common]) ++common;
    reference.erase(0, common);
    alternate.erase(0, common);
    position += common;
    if (!reference.empty() && !alternate.empty()) return "complex";
    if (reference.empty() && alternate.empty()) return "equal";
    const bool deletion = !reference.empty();
    const std::string sequence = deletion ? reference : alternate;
    if (sequence.find_first_not_of("ACGT") != std::string::npos) return "not_base";
    const std::size_t n = genome.size(), length = sequence.size();
    if (position > n || (deletion && position + length > n)) return "past_end";
    if (deletion && genome.substr(position, length) != sequence) return "reference_mismatch";

    const std::string original(genome);
    auto changed_at = [&](std::size_t at, std::string_view inserted) {
        return deletion ? original.substr(0, at) + original.substr(at + length)
                        : original.substr(0, at) + std::string(inserted) + original.substr(at);
    };
    const std::string result = changed_at(position, sequence);
    std::size_t leftmost = SIZE_MAX, placements = 0;
    std::string unit;
    for (std::size_t at = 0; at + (deletion ? length : 0) <= n; ++at) {
        const std::string candidate = deletion ? original.substr(at, length) : result.substr(at, length);
        if (candidate.size() != length || changed_at(at, candidate) != result) continue;
        ++placements;
        if (leftmost == SIZE_MAX) {
            leftmost = at;
            unit = candidate;
        }
    }
    const std::size_t after = deletion ? leftmost + length : leftmost;
    std::size_t copies = 0;
    while (copies < 5 && after + (copies + 1) * length <= n && original.substr(after + copies * length, length) == unit)
        ++copies;
    const std::string kind = deletion ? "Del" : "Ins";
    if (length == 1) return "1:" + kind + ":" + (unit == "C" || unit == "G" ? "C" : "T") + ":" + std::to_string(copies);
    const std::string size = std::to_string(std::min<std::size_t>(length, 5));
    if (!deletion || copies > 0) return size + ":" + kind + ":R:" + std::to_string(copies);
    const std::size_t homology = std::min<std::size_t>(placements - 1, 5);
    return homology == 0 ? size + ":Del:R:0" : size + ":Del:M:" + std::to_string(homology);
}

}  // namespace fuzz_models
