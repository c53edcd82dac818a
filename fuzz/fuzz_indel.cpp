// libFuzzer target for the ID-83 classifier: random small chromosomes over few letters (so that
// repeats and microhomology are common) and random indels written at any of their equivalent
// places, with or without the VCF anchor base and a shared trailing base, checked against the
// slow model of fuzz/models.hpp, class by name.
//
// Input layout: a flag byte (bit 0 insertion, bits 1-2 the letters used less one, bit 3 an anchor
// base before the alleles, bit 4 a shared base after them, bit 5 one REF letter changed, bit 6 an
// N in the chromosome), the position byte, the length byte, then the chromosome's letters (as
// many as the fourth byte says, at most 96), then the inserted letters.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/indel.hpp"
#define FUZZ_TARGET_NAME "fuzz_indel"
#include "check.hpp"
#include "models.hpp"

namespace {

using mutcontextor::engine::IndelLeftOut;

const char* reason_name(IndelLeftOut reason) {
    switch (reason) {
        case IndelLeftOut::none: return "none";
        case IndelLeftOut::equal: return "equal";
        case IndelLeftOut::complex: return "complex";
        case IndelLeftOut::not_base: return "not_base";
        case IndelLeftOut::reference_mismatch: return "reference_mismatch";
        case IndelLeftOut::past_end: return "past_end";
    }
    return "?";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t flags = data[0];
    const bool insertion = flags & 1;
    const int letters = ((flags >> 1) & 3) + 1;
    const std::size_t genome_length = std::min<std::size_t>(data[3], 96);
    std::size_t offset = 4;
    std::string genome;
    for (; genome.size() < genome_length && offset < size; ++offset) genome += "ACGT"[data[offset] % letters];
    if (genome.empty()) return 0;
    if (flags & 64) genome[data[1] % genome.size()] = 'N';
    const std::size_t length = data[2] % 16 + 1;
    std::uint64_t position = data[1] % (genome.size() + 1);

    std::string reference, alternate;
    if (insertion) {
        for (std::size_t i = 0; i < length; ++i)
            alternate += "ACGT"[(offset < size ? data[offset++] : i) % letters];
    } else {
        if (position + length > genome.size()) position = genome.size() - std::min(length, genome.size());
        reference = genome.substr(position, length);
        if (flags & 32) reference[data[2] % reference.size()] = "ACGT"[(data[2] >> 4) % 4];
    }
    // The anchor base before (VCF) and a base shared after, both removed again by trimming.
    if ((flags & 8) && position > 0) {
        --position;
        reference.insert(0, 1, genome[position]);
        alternate.insert(0, 1, genome[position]);
    }
    const std::uint64_t end = position + reference.size();
    if ((flags & 16) && end < genome.size()) {
        reference += genome[end];
        alternate += genome[end];
    }
    const auto verdict = mutcontextor::engine::classify_indel(mutcontextor::engine::TextBases{genome}, position,
                                                              reference, alternate);
    const std::string expected = fuzz_models::model_indel_class(genome, position, reference, alternate);
    static const std::vector<std::string> names = mutcontextor::engine::indel_classes();
    const std::string got = verdict.index >= 0 ? names.at(static_cast<std::size_t>(verdict.index))
                                               : reason_name(verdict.left_out);
    CHECK(got == expected, genome + " " + std::to_string(position) + " " + reference + ">" + alternate + ": " + got +
                               " expected " + expected);
    CHECK((verdict.index >= 0) == (verdict.left_out == IndelLeftOut::none), got);
    return 0;
}
