// The DBS-78 catalogue: its classes in COSMIC's order and names, and the class of a doublet base
// substitution from its reference and alternate dinucleotides.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mutcontextor::engine {

inline constexpr std::size_t dbs_class_count = 78;

// Why a doublet gets no class.
enum class DoubletLeftOut : std::uint8_t {
    none,
    not_doublet,         // REF and ALT are not two bases each that differ at both places
    not_base,            // a letter other than A, C, G, T
    reference_mismatch,  // REF is not the chromosome's two bases
    past_end,            // the two bases run past the chromosome's end
};

struct DoubletVerdict {
    int index = -1;  // in dbs_classes() order; -1 with a reason
    DoubletLeftOut left_out = DoubletLeftOut::none;
};

namespace dbs_detail {

// COSMIC's 78 names: ten reference dinucleotides, each with the alternates that differ at both
// bases; for the palindromic references (AT, CG, GC, TA) one of each reverse-complementary pair
// of alternates, the one COSMIC lists.
inline constexpr std::array<std::string_view, dbs_class_count> names{
    "AC>CA", "AC>CG", "AC>CT", "AC>GA", "AC>GG", "AC>GT", "AC>TA", "AC>TG", "AC>TT",
    "AT>CA", "AT>CC", "AT>CG", "AT>GA", "AT>GC", "AT>TA",
    "CC>AA", "CC>AG", "CC>AT", "CC>GA", "CC>GG", "CC>GT", "CC>TA", "CC>TG", "CC>TT",
    "CG>AT", "CG>GC", "CG>GT", "CG>TA", "CG>TC", "CG>TT",
    "CT>AA", "CT>AC", "CT>AG", "CT>GA", "CT>GC", "CT>GG", "CT>TA", "CT>TC", "CT>TG",
    "GC>AA", "GC>AG", "GC>AT", "GC>CA", "GC>CG", "GC>TA",
    "TA>AT", "TA>CG", "TA>CT", "TA>GC", "TA>GG", "TA>GT",
    "TC>AA", "TC>AG", "TC>AT", "TC>CA", "TC>CG", "TC>CT", "TC>GA", "TC>GG", "TC>GT",
    "TG>AA", "TG>AC", "TG>AT", "TG>CA", "TG>CC", "TG>CT", "TG>GA", "TG>GC", "TG>GT",
    "TT>AA", "TT>AC", "TT>AG", "TT>CA", "TT>CC", "TT>CG", "TT>GA", "TT>GC", "TT>GG",
};

constexpr int code(char c) noexcept {
    switch (c) {
        case 'A': case 'a': return 0;
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
        default: return -1;
    }
}

// A doublet as 8 bits: REF's two bases, then ALT's.
constexpr int pack(int r0, int r1, int a0, int a1) noexcept { return ((r0 * 4 + r1) * 4 + a0) * 4 + a1; }

// The class of every doublet that differs at both bases, by its packed form; -1 for the others.
// A doublet whose reference is not named is read on the other strand: both dinucleotides
// reverse-complemented; a palindromic reference's alternate is reverse-complemented when COSMIC
// names the other one.
inline constexpr std::array<std::int8_t, 256> classes = [] {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int r0 = 0; r0 < 4; ++r0)
        for (int r1 = 0; r1 < 4; ++r1)
            for (int a0 = 0; a0 < 4; ++a0)
                for (int a1 = 0; a1 < 4; ++a1) {
                    if (a0 == r0 || a1 == r1) continue;
                    // Reverse complement: A<->T, C<->G is 3 - code, and the two bases swap.
                    const int forms[2] = {pack(r0, r1, a0, a1), pack(3 - r1, 3 - r0, 3 - a1, 3 - a0)};
                    for (std::size_t n = 0; n < names.size(); ++n) {
                        const std::string_view name = names[n];
                        const int named = pack(code(name[0]), code(name[1]), code(name[3]), code(name[4]));
                        if (named == forms[0] || named == forms[1])
                            table[static_cast<std::size_t>(pack(r0, r1, a0, a1))] = static_cast<std::int8_t>(n);
                    }
                }
    return table;
}();

}  // namespace dbs_detail

// The class of the doublet REF > ALT (two letters each, any case).
constexpr DoubletVerdict classify_doublet(std::string_view reference, std::string_view alternate) noexcept {
    using dbs_detail::code, dbs_detail::pack, dbs_detail::classes;
    if (reference.size() != 2 || alternate.size() != 2) return {-1, DoubletLeftOut::not_doublet};
    const int r0 = code(reference[0]), r1 = code(reference[1]), a0 = code(alternate[0]), a1 = code(alternate[1]);
    if (r0 < 0 || r1 < 0 || a0 < 0 || a1 < 0) return {-1, DoubletLeftOut::not_base};
    const int index = classes[static_cast<std::size_t>(pack(r0, r1, a0, a1))];
    if (index < 0) return {-1, DoubletLeftOut::not_doublet};
    return {index};
}

// The same, with REF checked against `bases` (the chromosome's decoded upper-case letters) at
// `position`, 0-based.
template <class Bases>
DoubletVerdict classify_doublet(const Bases& bases, std::uint64_t position, std::string_view reference,
                                std::string_view alternate) {
    const DoubletVerdict verdict = classify_doublet(reference, alternate);
    if (verdict.index < 0) return verdict;
    if (position >= bases.size() || bases.size() - position < 2) return {-1, DoubletLeftOut::past_end};
    for (std::uint64_t i = 0; i < 2; ++i)
        if (dbs_detail::code(bases[position + i]) != dbs_detail::code(reference[i]))
            return {-1, DoubletLeftOut::reference_mismatch};
    return verdict;
}

inline std::vector<std::string> dbs_classes() {
    return {dbs_detail::names.begin(), dbs_detail::names.end()};
}

}  // namespace mutcontextor::engine
