// Strand normalisation of substitutions.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#include "core/strand.hpp"

namespace mutcontextor {

namespace {

// Every byte value once, so that a one-character text can be a view of a constant.
constexpr std::array<char, 256> SINGLE_CHARACTERS = [] {
    std::array<char, 256> characters{};
    for (std::size_t i = 0; i < characters.size(); ++i) characters[i] = static_cast<char>(i);
    return characters;
}();

// The complemented one-letter alternate as a constant view, so no storage is needed for it.
std::string_view complement_base(std::string_view base) noexcept {
    switch (base.front()) {
        case 'A': return BASES[3];
        case 'C': return BASES[2];
        case 'G': return BASES[1];
        default: return BASES[0];
    }
}

}  // namespace

NormalisedSubstitution normalise_substitution(std::string_view reference, std::string_view alternate,
                                              std::string& reference_storage) {
    const bool flipped = reference.size() == 1 && (reference[0] == 'A' || reference[0] == 'G') && is_base(alternate);
    const std::string_view normalised_alternate = flipped ? complement_base(alternate) : alternate;
    // Nearly every reference is one letter: its normalised form is a constant, no copy needed.
    if (reference.size() == 1) {
        const char mapped = map_char(PURINE_COMPLEMENT, reference[0]);
        return {std::string_view(&SINGLE_CHARACTERS[static_cast<unsigned char>(mapped)], 1), normalised_alternate,
                flipped};
    }
    reference_storage.assign(reference);
    for (char& c : reference_storage) c = map_char(PURINE_COMPLEMENT, c);
    return {reference_storage, normalised_alternate, flipped};
}

}  // namespace mutcontextor
