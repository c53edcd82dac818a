// What a record's alleles are, for the catalogue kinds: a single-base substitution (and where in
// padded alleles), a doublet, a multi-base substitution, or an insertion or deletion, from a VCF
// REF and ALT or a MAF row's alleles and Variant_Type. The readers keep each kind's alleles; the
// scan classes them against the reference.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/indel.hpp"

namespace mutcontextor::engine {

enum class AlleleShape : std::uint8_t {
    substitution,  // one base differs: at `offset`
    doublet,       // two adjacent bases differ, and no other: at `offset`
    multi_base,    // three or more bases differ, or two apart
    equal,         // no base differs
    indel,         // REF and ALT of different lengths, a pure insertion or deletion once trimmed
    complex,       // of different lengths, and not one once trimmed
};

struct Shape {
    AlleleShape shape;
    std::size_t offset = 0;
};

// The shape of a VCF REF and ALT (compared in upper case); symbolic alleles, '*' and '.' are the
// reader's to leave out before this.
constexpr Shape allele_shape(std::string_view reference, std::string_view alternate) noexcept {
    using indel_detail::upper;
    if (reference.size() != alternate.size()) {
        const TrimmedIndel trimmed = trim_alleles(0, reference, alternate);
        return {trimmed.reference.empty() || trimmed.alternate.empty() ? AlleleShape::indel : AlleleShape::complex};
    }
    std::size_t differing = 0, first = 0, last = 0;
    for (std::size_t i = 0; i < reference.size(); ++i)
        if (upper(reference[i]) != upper(alternate[i])) {
            if (differing++ == 0) first = i;
            last = i;
        }
    if (differing == 0) return {AlleleShape::equal};
    if (differing == 1) return {AlleleShape::substitution, first};
    if (differing == 2 && last == first + 1) return {AlleleShape::doublet, first};
    return {AlleleShape::multi_base};
}

// A MAF row's alleles in the form the indel classifier takes: the 0-based position of REF's
// first base (for an insertion, the base the inserted bases go before), with '-' as the empty
// allele. A DEL's Start_Position is its first deleted base; an INS's the base before the
// insertion, so its inserted bases go before the base at 0-based Start_Position.
struct MafAlleles {
    std::uint64_t position;
    std::string_view reference, alternate;
};

constexpr MafAlleles maf_alleles(std::string_view type, std::uint64_t start, std::string_view reference,
                                 std::string_view alternate) noexcept {
    if (reference == "-") reference = {};
    if (alternate == "-") alternate = {};
    const bool insertion = type == "INS" || (reference.empty() && !alternate.empty());
    return {insertion ? start : start - 1, reference, alternate};
}

}  // namespace mutcontextor::engine
