// Maximum-likelihood exposures of many small fits, for signature fitting
// (python/mutcontextor_tools/fitting/likelihood.py holds the stepwise search around it).
//
// Each fit has its own signatures s (classes x width, columns summing to 1, zero columns for the
// padding of a smaller set), counts m (classes) and starting exposures h (width), and maximises
// sum_c m_c log r_c - sum_a h_a over h >= 0, where r = s h is kept at floor = floor_share x
// max(sum m, 1) or above. A projected Newton method: at each step, the Newton step on the
// exposures that are positive or whose gradient points inwards (the others held at 0), then the
// best of a few step lengths along its projection max(h + t step, 0), exposures at or under the
// floor set to 0; when none gains, the step is made again with a larger ridge added to the
// Newton system, a few times. A fit stops when no step length gains, when its gain is under
// `tolerance` nats, or after `iterations` steps. Fits do not depend on one another, nor on the order in
// which they come; sums run in a fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mutcontextor::engine {

struct PoissonFitSettings {
    std::vector<double> step_fractions;  // the step lengths t tried, in order (the first best wins)
    double floor_share = 1e-12;
    std::size_t iterations = 60;
    double tolerance = 1e-9;
};

// signatures: problems x classes x width; counts: problems x classes; exposures: problems x
// width, the starts on entry and the maximum-likelihood exposures on return; likelihoods:
// problems, written. All row-major. The fits are shared out between up to `threads` threads (fewer
// for few fits); the results are the same whatever their number.
void poisson_fit(const double* signatures, const double* counts, double* exposures, double* likelihoods,
                 std::size_t problems, std::size_t classes, std::size_t width, const PoissonFitSettings& settings,
                 unsigned threads);

// The same for fits of sets of one table's signatures: profiles (signatures x classes, each
// signature's class values contiguous); members (problems x width), the signatures of each fit,
// -1 for the padding of a smaller set, each in [-1, signatures); counts (samples x classes), and
// owners (problems), the sample of each fit, each in [0, samples).
void poisson_fit_sets(const double* profiles, const std::int64_t* members, const double* counts,
                      const std::int64_t* owners, double* exposures, double* likelihoods, std::size_t problems,
                      std::size_t classes, std::size_t width, const PoissonFitSettings& settings, unsigned threads);

}  // namespace mutcontextor::engine
