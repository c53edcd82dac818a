// Kataegis foci: maximal runs of substitutions of one sample and chromosome whose mean
// inter-mutation distance is at most a bound (maftools' rule), found in one pass over rows sorted
// by group (sample and chromosome), then position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mutcontextor::engine {

struct Foci {
    std::vector<std::int64_t> firsts, lasts;  // per focus: its first and last row
};

// Whether a run whose positions span `span` over `gaps` gaps has a mean distance of at most
// `bound`: span <= bound * gaps, by division so that no product can overflow.
inline bool mean_within(std::uint64_t span, std::uint64_t gaps, std::int64_t bound) noexcept {
    if (span == 0) return true;
    if (bound <= 0) return false;
    return (span - 1) / static_cast<std::uint64_t>(bound) + 1 <= gaps;
}

// A focus starts at the first row from which `min_mutations` consecutive rows of one group hold
// the rule, and takes the rows after them while the whole run still does; the search for the next
// focus starts after its last row. Positions are sorted within each group.
inline Foci find_foci(const std::int64_t* groups, const std::int64_t* positions, std::size_t count,
                      std::size_t min_mutations, std::int64_t max_mean_distance) {
    Foci foci;
    if (min_mutations < 2 || count < min_mutations) return foci;
    const std::size_t span = min_mutations - 1;
    std::size_t first = 0;
    while (first + span < count) {
        const std::int64_t group = groups[first];
        const auto start = static_cast<std::uint64_t>(positions[first]);
        // The span in unsigned arithmetic: exact for positions in order, whatever their sign, and
        // no overflow (only a span that breaks the rule) for rows out of order.
        auto holds = [&](std::size_t row) {
            return groups[row] == group &&
                   mean_within(static_cast<std::uint64_t>(positions[row]) - start, row - first, max_mean_distance);
        };
        if (!holds(first + span)) {
            ++first;
            continue;
        }
        std::size_t end = first + min_mutations;
        while (end < count && holds(end)) ++end;
        foci.firsts.push_back(static_cast<std::int64_t>(first));
        foci.lasts.push_back(static_cast<std::int64_t>(end - 1));
        first = end;
    }
    return foci;
}

}  // namespace mutcontextor::engine
