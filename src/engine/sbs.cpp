// The single-base substitution catalogue's classes (see sbs.hpp).
#include "engine/sbs.hpp"

#include <array>

namespace mutcontextor::engine {

// Grows the flank words one base per round, then nests substitution, left flank and right flank,
// so that a class's place in the list is the number class_index returns for it.
std::vector<std::string> mutation_classes(std::uint64_t context) {
    const std::uint64_t half_width = context / 2;
    // The empty word is the seed: a context of 0 or 1 leaves it alone, giving six classes with
    // bare brackets.
    std::vector<std::string> flanks{""};
    for (std::uint64_t i = 0; i < half_width; ++i) {
        std::vector<std::string> longer;
        // Extending each word in turn keeps the list sorted: AA, AC, AG, AT, CA.
        for (const std::string& flank : flanks)
            for (const char base : {'A', 'C', 'G', 'T'}) longer.push_back(flank + base);
        flanks = std::move(longer);
    }
    static constexpr std::array<std::string_view, 6> substitutions{"C>A", "C>G", "C>T", "T>A", "T>C", "T>G"};
    std::vector<std::string> classes;
    // A context of 3 gives 4 * 4 * 6 = 96.
    classes.reserve(flanks.size() * flanks.size() * substitutions.size());
    for (const std::string_view substitution : substitutions)
        for (const std::string& left : flanks)
            for (const std::string& right : flanks)
                classes.push_back(left + "[" + std::string(substitution) + "]" + right);
    return classes;
}

}  // namespace mutcontextor::engine
