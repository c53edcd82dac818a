// What the scan does with a record of a catalogue kind beside SBS: the doublet or indel whose
// alleles a reader kept, or two adjacent substitutions of one key paired into a doublet, classed
// against the held chromosome with its REF checked as an SBS's is. The scan counts the class or
// skips the record with the reason given here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/vocabulary.hpp"
#include "engine/dbs.hpp"
#include "engine/indel.hpp"
#include "core/reference.hpp"

namespace mutcontextor::engine {

// A record's flag: its reference text holds both alleles, "REF\tALT", and its alternate says the
// kind (kind_doublet or kind_indel).
inline constexpr std::uint8_t flag_alleles = 4;
inline constexpr char kind_doublet = 'D', kind_indel = 'I';
inline constexpr char allele_separator = '\t';

enum class Kind : std::uint8_t { dbs, id };

struct KindOutcome {
    Kind kind = Kind::dbs;
    int index = -1;                  // the class, when counted
    std::optional<Reason> left_out;  // else why not
    bool reader_failed = false;      // the chromosome file ended early: it changed during the run
};

// The decoded bases of the chromosome a scan holds, read through its reader's sliding buffer
// (`span(begin, end)` and `size()`); a byte the reader cannot give reads as 'N' and marks the
// reader failed.
template <class Reader>
class HeldBases {
public:
    explicit HeldBases(Reader& reader) : reader_(reader) {}
    std::uint64_t size() const noexcept { return reader_.size(); }
    char operator[](std::uint64_t at) const {
        const char* byte = reader_.span(at, at + 1);
        if (byte == nullptr) {
            failed_ = true;
            return 'N';
        }
        return BASE_DECODE_TABLE[static_cast<unsigned char>(*byte)];
    }
    bool failed() const noexcept { return failed_; }

private:
    Reader& reader_;
    mutable bool failed_ = false;
};

namespace kind_detail {

constexpr char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr Reason reason_of(IndelLeftOut left_out) noexcept {
    switch (left_out) {
        case IndelLeftOut::none: break;
        case IndelLeftOut::equal: return Reason::equal;
        case IndelLeftOut::complex: return Reason::complex;
        case IndelLeftOut::not_base: return Reason::reference_not_base;
        case IndelLeftOut::reference_mismatch: return Reason::reference_mismatch;
        case IndelLeftOut::past_end: return Reason::past_end;
    }
    return Reason::kept;
}

constexpr Reason reason_of(DoubletLeftOut left_out) noexcept {
    switch (left_out) {
        case DoubletLeftOut::none: break;
        case DoubletLeftOut::not_doublet: return Reason::mnv;
        case DoubletLeftOut::not_base: return Reason::reference_not_base;
        case DoubletLeftOut::reference_mismatch: return Reason::reference_mismatch;
        case DoubletLeftOut::past_end: return Reason::past_end;
    }
    return Reason::kept;
}

}  // namespace kind_detail

// The class of a record whose reference text holds both alleles, at 0-based `position`. Its REF
// is compared with the reference letter by letter first, as an SBS's is.
template <class Reader>
KindOutcome classify_alleles(Reader& reader, std::uint64_t position, std::string_view alleles, char kind) {
    const std::size_t tab = alleles.find(allele_separator);
    const std::string_view reference = alleles.substr(0, tab), alternate = alleles.substr(tab + 1);
    HeldBases<Reader> bases(reader);
    KindOutcome outcome;
    outcome.kind = kind == kind_doublet ? Kind::dbs : Kind::id;
    if (position > bases.size() || reference.size() > bases.size() - position) {
        outcome.left_out = Reason::past_end;
        return outcome;
    }
    for (std::size_t i = 0; i < reference.size(); ++i)
        if (kind_detail::upper(reference[i]) != bases[position + i]) {
            outcome.left_out = bases.failed() ? std::nullopt : std::optional(Reason::reference_mismatch);
            outcome.reader_failed = bases.failed();
            return outcome;
        }
    if (outcome.kind == Kind::dbs) {
        const DoubletVerdict verdict = classify_doublet(reference, alternate);
        outcome.index = verdict.index;
        if (verdict.index < 0) outcome.left_out = kind_detail::reason_of(verdict.left_out);
    } else {
        const IndelVerdict verdict = classify_indel(bases, position, reference, alternate);
        outcome.index = verdict.index;
        if (verdict.index < 0) outcome.left_out = kind_detail::reason_of(verdict.left_out);
    }
    outcome.reader_failed = bases.failed();
    return outcome;
}

// The doublet of two substitutions paired by position, REF and ALT letters in order; each REF
// letter was checked against the reference by the scan already.
constexpr KindOutcome classify_pair(char first_reference, char first_alternate, char second_reference,
                                    char second_alternate) noexcept {
    const char reference[2] = {kind_detail::upper(first_reference), kind_detail::upper(second_reference)};
    const char alternate[2] = {kind_detail::upper(first_alternate), kind_detail::upper(second_alternate)};
    const DoubletVerdict verdict = classify_doublet(std::string_view(reference, 2), std::string_view(alternate, 2));
    KindOutcome outcome;
    outcome.index = verdict.index;
    if (verdict.index < 0) outcome.left_out = kind_detail::reason_of(verdict.left_out);
    return outcome;
}

}  // namespace mutcontextor::engine
