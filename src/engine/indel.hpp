// The ID-83 catalogue: its classes in COSMIC's order and names, and the classifier of one
// insertion or deletion against the bases of the chromosome that holds it. The conventions that
// COSMIC's definition leaves open are fixed here and written in docs/catalogue.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mutcontextor::engine {

inline constexpr std::size_t indel_class_count = 83;

// Why an indel gets no class.
enum class IndelLeftOut : std::uint8_t {
    none,
    equal,               // REF and ALT are the same once trimmed
    complex,             // both alleles keep bases once trimmed: neither a pure insertion nor a deletion
    not_base,            // the trimmed alleles hold a letter other than A, C, G, T
    reference_mismatch,  // the deleted bases are not the chromosome's
    past_end,            // the deleted bases run past the chromosome's end
};

// The class of an indel, or why it has none.
struct IndelVerdict {
    int index = -1;  // in indel_classes() order; -1 with a reason
    IndelLeftOut left_out = IndelLeftOut::none;
};

// An indel as trimming leaves it: REF and ALT without their common suffix, then without their
// common prefix; one of the two is empty.
struct TrimmedIndel {
    std::uint64_t position;  // deletion: its first deleted base; insertion: the base it goes before
    std::string_view reference, alternate;
};

namespace indel_detail {

constexpr char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool is_base(char c) noexcept { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// The first rows of each block of classes (see indel_classes()).
inline constexpr int one_base_deletions = 0, one_base_insertions = 12, repeat_deletions = 24,
                     repeat_insertions = 48, microhomology_deletions = 72;
// Where the microhomology classes of each size (2, 3, 4, 5+) begin within their block.
inline constexpr int microhomology_offsets[4] = {0, 1, 3, 6};
// Copies, runs and microhomology are counted up to this many: the last class of each holds more.
inline constexpr std::uint64_t most = 5;

}  // namespace indel_detail

// Trims REF and ALT (compared in upper case) of their common suffix, then of their common prefix;
// `position` is REF's first base, 0-based.
constexpr TrimmedIndel trim_alleles(std::uint64_t position, std::string_view reference,
                                    std::string_view alternate) noexcept {
    using indel_detail::upper;
    while (!reference.empty() && !alternate.empty() && upper(reference.back()) == upper(alternate.back())) {
        reference.remove_suffix(1);
        alternate.remove_suffix(1);
    }
    while (!reference.empty() && !alternate.empty() && upper(reference.front()) == upper(alternate.front())) {
        reference.remove_prefix(1);
        alternate.remove_prefix(1);
        ++position;
    }
    return TrimmedIndel{position, reference, alternate};
}

// The class of the indel of REF and ALT at `position` (REF's first base, 0-based) on `bases`, the
// chromosome's decoded upper-case letters (A, C, G, T, N; `size()` and `operator[](std::uint64_t)`).
// The indel is first shifted to its leftmost equivalent place, as `bcftools norm` does; then the
// unit is the whole indel sequence, its copies are counted 3' of it, and a deletion with no
// further copy is classed by its microhomology. Reads at most the bases from the shifted place to
// six lengths past it (and the indel's length before it).
template <class Bases>
IndelVerdict classify_indel(const Bases& bases, std::uint64_t position, std::string_view reference,
                            std::string_view alternate) {
    using indel_detail::is_base, indel_detail::upper, indel_detail::most, indel_detail::one_base_deletions,
        indel_detail::one_base_insertions, indel_detail::repeat_deletions, indel_detail::repeat_insertions,
        indel_detail::microhomology_deletions, indel_detail::microhomology_offsets;
    const TrimmedIndel trimmed = trim_alleles(position, reference, alternate);
    const bool deletion = !trimmed.reference.empty();
    if (deletion && !trimmed.alternate.empty()) return {-1, IndelLeftOut::complex};
    const std::string_view sequence = deletion ? trimmed.reference : trimmed.alternate;
    if (sequence.empty()) return {-1, IndelLeftOut::equal};
    for (const char c : sequence)
        if (!is_base(upper(c))) return {-1, IndelLeftOut::not_base};
    const std::uint64_t length = sequence.size(), size = bases.size();
    std::uint64_t at = trimmed.position;
    if (at > size || (deletion && length > size - at)) return {-1, IndelLeftOut::past_end};
    if (deletion)
        for (std::uint64_t i = 0; i < length; ++i)
            if (bases[at + i] != upper(sequence[i])) return {-1, IndelLeftOut::reference_mismatch};

    // The left shift. A deletion's sequence is always the chromosome's bases at its place; an
    // insertion's turns one step to the right per base shifted, kept as the count of steps.
    std::uint64_t turned = 0;
    auto unit = [&](std::uint64_t i) -> char {
        return deletion ? bases[at + i] : upper(sequence[(i + length - turned) % length]);
    };
    while (at > 0 && bases[at - 1] == unit(length - 1)) {
        --at;
        if (!deletion) turned = (turned + 1) % length;
    }

    // Whole copies of the unit right after the event (a deletion's own bases not counted).
    const std::uint64_t after = deletion ? at + length : at;
    std::uint64_t copies = 0;
    while (copies < most) {
        const std::uint64_t from = after + copies * length;
        if (from > size || length > size - from) break;
        bool whole = true;
        for (std::uint64_t i = 0; i < length && whole; ++i) whole = bases[from + i] == unit(i);
        if (!whole) break;
        ++copies;
    }
    if (length == 1) {
        const char base = unit(0);
        const int pyrimidine = base == 'C' || base == 'G' ? 0 : 1;
        return {(deletion ? one_base_deletions : one_base_insertions) + pyrimidine * 6 + static_cast<int>(copies)};
    }
    const int size_class = static_cast<int>(std::min<std::uint64_t>(length, 5)) - 2;
    if (!deletion) return {repeat_insertions + size_class * 6 + static_cast<int>(copies)};
    if (copies > 0) return {repeat_deletions + size_class * 6 + static_cast<int>(copies)};
    // Microhomology: the longer of the deletion's prefix equal to the bases after it and its suffix
    // equal to the bases before it (after the shift, the former: the distance it can slide).
    const std::uint64_t limit = std::min(length - 1, most);
    std::uint64_t prefix = 0, suffix = 0;
    while (prefix < limit && after + prefix < size && bases[after + prefix] == bases[at + prefix]) ++prefix;
    while (suffix < limit && suffix < at && bases[at - 1 - suffix] == bases[at + length - 1 - suffix]) ++suffix;
    const std::uint64_t homology = std::max(prefix, suffix);
    if (homology == 0) return {repeat_deletions + size_class * 6};
    return {microhomology_deletions + microhomology_offsets[size_class] + static_cast<int>(homology) - 1};
}

// The 83 class names in COSMIC's order: 1:Del:C:0 ... 1:Del:T:5, 1:Ins:C:0 ... 1:Ins:T:5,
// 2:Del:R:0 ... 5:Del:R:5, 2:Ins:R:0 ... 5:Ins:R:5, 2:Del:M:1, 3:Del:M:1, 3:Del:M:2, ... 5:Del:M:5.
inline std::vector<std::string> indel_classes() {
    std::vector<std::string> names;
    names.reserve(indel_class_count);
    for (const char* kind : {"Del", "Ins"})
        for (const char base : {'C', 'T'})
            for (int count = 0; count <= 5; ++count)
                names.push_back(std::string("1:") + kind + ":" + base + ":" + std::to_string(count));
    for (const char* kind : {"Del", "Ins"})
        for (int size = 2; size <= 5; ++size)
            for (int count = 0; count <= 5; ++count)
                names.push_back(std::to_string(size) + ":" + kind + ":R:" + std::to_string(count));
    for (int size = 2; size <= 5; ++size)
        for (int homology = 1; homology <= (size < 5 ? size - 1 : 5); ++homology)
            names.push_back(std::to_string(size) + ":Del:M:" + std::to_string(homology));
    return names;
}

// Bases of a text already decoded to upper-case letters, for tests and small callers.
struct TextBases {
    std::string_view text;
    std::uint64_t size() const noexcept { return text.size(); }
    char operator[](std::uint64_t at) const noexcept { return text[at]; }
};

}  // namespace mutcontextor::engine
