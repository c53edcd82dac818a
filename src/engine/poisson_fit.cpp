// Maximum-likelihood exposures of many small fits (poisson_fit.hpp).
#include "engine/poisson_fit.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>
#include <utility>

namespace mutcontextor::engine {

namespace {

// Fits are taken by the threads this many at a time; a thread is started for every
// problems_per_thread fits at most (a few microseconds each, against tens for a thread).
constexpr std::size_t problems_per_take = 16;
constexpr std::size_t problems_per_thread = 64;

// The ridges added to the Newton system, as shares of its largest curvature: the first keeps it
// solvable for nearly collinear signatures; the others are tried in turn when no step length of
// the one before gains. A curvature of one class alone (a sample of a few mutations) or of two
// signatures nearly the same leaves directions in which the Newton step is far too long for
// every step length; the larger ridges shorten it towards the gradient.
constexpr double ridge_shares[] = {1e-10, 1e-6, 1e-2, 1e2};

// One fit's arrays, allocated once per call and reused from fit to fit.
struct Scratch {
    std::vector<double> reconstruction, weighted, gradient, curvature, hessian, step, trial, trial_reconstruction;
    std::vector<double> signatures;  // classes x width: a set's signatures gathered
    std::vector<unsigned char> used, free;

    Scratch(std::size_t classes, std::size_t width)
        : reconstruction(classes), weighted(width), gradient(width), curvature(width * width), hessian(width * width),
          step(width), trial(width), trial_reconstruction(classes), signatures(classes * width), used(width),
          free(width) {}
};

// r = s h.
void reconstruct(const double* s, const double* h, double* r, std::size_t classes, std::size_t width) noexcept {
    for (std::size_t c = 0; c < classes; ++c) {
        const double* row = s + c * width;
        double sum = 0;
        for (std::size_t a = 0; a < width; ++a) sum += row[a] * h[a];
        r[c] = sum;
    }
}

// sum_c m_c log max(r_c, floor) - sum_a h_a.
double log_likelihood(const double* m, const double* r, const double* h, double floor, std::size_t classes,
                      std::size_t width) noexcept {
    double sum = 0;
    for (std::size_t c = 0; c < classes; ++c)
        if (m[c] != 0) sum += m[c] * std::log(std::max(r[c], floor));  // 0 log r = 0: a NaN r comes with a NaN h
    double exposure = 0;
    for (std::size_t a = 0; a < width; ++a) exposure += h[a];
    return sum - exposure;
}

// Solves A x = b in place (b becomes x) by Gaussian elimination with partial pivoting; A (n x n,
// row-major) is overwritten. A zero pivot gives infinities or NaN in x, which no step length then
// turns into a gain.
void solve(double* a, double* b, std::size_t n) noexcept {
    for (std::size_t column = 0; column < n; ++column) {
        std::size_t pivot = column;
        for (std::size_t row = column + 1; row < n; ++row)
            if (std::abs(a[row * n + column]) > std::abs(a[pivot * n + column])) pivot = row;
        if (pivot != column) {
            std::swap_ranges(a + column * n, a + column * n + n, a + pivot * n);
            std::swap(b[column], b[pivot]);
        }
        const double diagonal = a[column * n + column];
        for (std::size_t row = column + 1; row < n; ++row) {
            const double factor = a[row * n + column] / diagonal;
            if (factor == 0) continue;
            for (std::size_t k = column + 1; k < n; ++k) a[row * n + k] -= factor * a[column * n + k];
            b[row] -= factor * b[column];
        }
    }
    for (std::size_t row = n; row-- > 0;) {
        double sum = b[row];
        for (std::size_t k = row + 1; k < n; ++k) sum -= a[row * n + k] * b[k];
        b[row] = sum / a[row * n + row];
    }
}

// One fit: h (the start) becomes its maximum-likelihood exposures; returns the log-likelihood.
double fit_one(const double* s, const double* m, double* h, std::size_t classes, std::size_t width,
               const PoissonFitSettings& settings, Scratch& scratch) noexcept {
    double total = 0;
    for (std::size_t c = 0; c < classes; ++c) total += m[c];
    const double floor = std::max(total, 1.0) * settings.floor_share;
    for (std::size_t a = 0; a < width; ++a) {
        double column = 0;
        for (std::size_t c = 0; c < classes; ++c) column += s[c * width + a];
        scratch.used[a] = column > 0;
        if (!scratch.used[a]) h[a] = 0;
    }
    double* r = scratch.reconstruction.data();
    reconstruct(s, h, r, classes, width);
    double likelihood = log_likelihood(m, r, h, floor, classes, width);
    double* weighted = scratch.weighted.data();
    double* gradient = scratch.gradient.data();
    double* hessian = scratch.hessian.data();
    double* curvature = scratch.curvature.data();
    double* step = scratch.step.data();
    double* trial = scratch.trial.data();
    double* trial_r = scratch.trial_reconstruction.data();
    for (std::size_t iteration = 0; iteration < settings.iterations; ++iteration) {
        // The gradient of the likelihood, and minus its Hessian: sum_c m_c s_ca s_cd / r_c^2, class
        // by class (a class without mutations adds nothing), its upper triangle first.
        std::fill(gradient, gradient + width, 0.0);
        std::fill(curvature, curvature + width * width, 0.0);
        for (std::size_t c = 0; c < classes; ++c) {
            if (m[c] == 0) continue;
            const double kept = std::max(r[c], floor);
            const double share = m[c] / kept, root = std::sqrt(m[c]) / kept;
            const double* row = s + c * width;
            for (std::size_t a = 0; a < width; ++a) {
                gradient[a] += row[a] * share;
                weighted[a] = row[a] * root;
            }
            for (std::size_t a = 0; a < width; ++a) {
                const double factor = weighted[a];
                double* target = curvature + a * width;
                for (std::size_t d = a; d < width; ++d) target[d] += factor * weighted[d];
            }
        }
        double largest = 0;
        for (std::size_t a = 0; a < width; ++a) {
            gradient[a] -= 1.0;
            scratch.free[a] = scratch.used[a] && (h[a] > 0 || gradient[a] > 0);
        }
        for (std::size_t a = 0; a < width; ++a)
            for (std::size_t d = a; d < width; ++d) {
                double& value = curvature[a * width + d];
                if (!(scratch.free[a] && scratch.free[d])) value = a == d ? 1.0 : 0.0;  // a held exposure: a step of 0
                curvature[d * width + a] = value;
                if (a == d) largest = std::max(largest, value);
            }
        double best = -std::numeric_limits<double>::infinity();
        std::size_t chosen = settings.step_fractions.size();
        for (const double share : ridge_shares) {
            // The step with a ridge of `share` of the largest curvature added.
            std::copy(curvature, curvature + width * width, hessian);
            const double ridge = share * std::max(largest, 1e-300);
            for (std::size_t a = 0; a < width; ++a) {
                hessian[a * width + a] += ridge;
                step[a] = scratch.free[a] ? gradient[a] : 0.0;
            }
            solve(hessian, step, width);
            // Along the projected arc max(h + t step, 0), the best of the step lengths (the first of
            // equals; a NaN ends the search). They are tried in order, and the search ends at the
            // first that does no better than one that gains: along the step the likelihood is
            // concave wherever the projection does not bend the arc, so the later ones would do worse.
            best = -std::numeric_limits<double>::infinity();
            chosen = settings.step_fractions.size();
            for (std::size_t t = 0; t < settings.step_fractions.size(); ++t) {
                const double fraction = settings.step_fractions[t];
                for (std::size_t a = 0; a < width; ++a) {
                    const double value = std::max(h[a] + fraction * step[a], 0.0);
                    trial[a] = value <= floor ? 0.0 : value;
                }
                reconstruct(s, trial, trial_r, classes, width);
                const double value = log_likelihood(m, trial_r, trial, floor, classes, width);
                if (std::isnan(value)) {
                    chosen = settings.step_fractions.size();
                    break;
                }
                if (value > best || chosen == settings.step_fractions.size()) {
                    best = value;
                    chosen = t;
                } else if (best > likelihood) {
                    break;
                }
            }
            if (chosen < settings.step_fractions.size() && best > likelihood) break;
        }
        const double gain = chosen < settings.step_fractions.size() ? best - likelihood : 0.0;
        if (!(gain > 0)) break;
        const double fraction = settings.step_fractions[chosen];
        for (std::size_t a = 0; a < width; ++a) {
            const double value = std::max(h[a] + fraction * step[a], 0.0);
            h[a] = value <= floor ? 0.0 : value;
        }
        reconstruct(s, h, r, classes, width);
        likelihood = best;
        if (gain < settings.tolerance) break;
    }
    return likelihood;
}

// Runs fit(scratch, problem) for every problem on up to `threads` threads, each with its own
// scratch arrays (made before any thread starts: an allocation that fails throws here, with no
// thread to join).
template <class Fit>
void fit_all(std::size_t problems, std::size_t classes, std::size_t width, unsigned threads, Fit&& fit) {
    std::atomic<std::size_t> next{0};
    auto work = [&](Scratch& scratch) noexcept {
        for (;;) {
            const std::size_t first = next.fetch_add(problems_per_take, std::memory_order_relaxed);
            if (first >= problems) return;
            for (std::size_t problem = first; problem < std::min(problems, first + problems_per_take); ++problem)
                fit(scratch, problem);
        }
    };
    const std::size_t wanted = (problems + problems_per_thread - 1) / problems_per_thread;
    const auto used = static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, std::max(threads, 1u)));
    std::vector<Scratch> scratches;
    scratches.reserve(used);
    for (unsigned i = 0; i < used; ++i) scratches.emplace_back(classes, width);
    std::vector<std::thread> others;
    try {
        others.reserve(used - 1);
        for (unsigned i = 1; i < used; ++i) others.emplace_back(work, std::ref(scratches[i]));
    } catch (...) {
        // No memory or no thread for more: the threads there are, with this one, do the work.
    }
    work(scratches[0]);
    for (std::thread& thread : others) thread.join();
}

}  // namespace

void poisson_fit(const double* signatures, const double* counts, double* exposures, double* likelihoods,
                 std::size_t problems, std::size_t classes, std::size_t width, const PoissonFitSettings& settings,
                 unsigned threads) {
    fit_all(problems, classes, width, threads, [&](Scratch& scratch, std::size_t problem) {
        likelihoods[problem] = fit_one(signatures + problem * classes * width, counts + problem * classes,
                                       exposures + problem * width, classes, width, settings, scratch);
    });
}

void poisson_fit_sets(const double* profiles, const std::int64_t* members, const double* counts,
                      const std::int64_t* owners, double* exposures, double* likelihoods, std::size_t problems,
                      std::size_t classes, std::size_t width, const PoissonFitSettings& settings, unsigned threads) {
    fit_all(problems, classes, width, threads, [&](Scratch& scratch, std::size_t problem) {
        // The set's signatures as classes x width, zero columns for its padding.
        double* s = scratch.signatures.data();
        const std::int64_t* set = members + problem * width;
        for (std::size_t a = 0; a < width; ++a) {
            const double* profile = set[a] < 0 ? nullptr : profiles + static_cast<std::size_t>(set[a]) * classes;
            for (std::size_t c = 0; c < classes; ++c) s[c * width + a] = profile != nullptr ? profile[c] : 0.0;
        }
        likelihoods[problem] = fit_one(s, counts + static_cast<std::size_t>(owners[problem]) * classes,
                                       exposures + problem * width, classes, width, settings, scratch);
    });
}

}  // namespace mutcontextor::engine
