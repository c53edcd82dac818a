// One Poisson (Kullback-Leibler) non-negative factorisation V ~ W H of a classes x samples matrix,
// by the multiplicative updates of Lee and Seung, for de novo signature extraction
// (python/mutcontextor_tools/fitting/extraction.py holds the method around it; docs/extraction.md).
//
// Each iteration updates H, then W from that H, then rescales the columns of W to sum to 1 (H's
// rows take the scale), then floors every entry of W and H at `factorisation_floor`. Every
// `check_every` iterations, and after the last, the objective sum(V log(V / WH) - V + WH) is
// taken; the factorisation stops when it fell by at most `tolerance` of itself since the last
// check. The passes run sample by sample: one column of V, of the reconstruction and of the ratio
// at a time, so that only W, the column and W's update stay in the cache. W's update is summed
// over parts of the samples, then the parts' sums in order; the parts can be swept on several
// threads. The result depends on the inputs and the number of parts alone (sums in a fixed
// order), not on the threads.
#pragma once

#include <cstddef>
#include <vector>

namespace mutcontextor::engine {

// Every entry of W and H is kept at this or above, so that their products stay above 0.
inline constexpr double factorisation_floor = 1e-150;
// The reconstruction is read as at least this, so that a class no signature explains has a
// finite cost (and padding lanes a ratio of 0).
inline constexpr double reconstruction_floor = 1e-300;
// The same in single precision, far enough above its smallest normal value that no product of
// entries nor ratio of a count to a reconstruction leaves its range.
inline constexpr float single_factorisation_floor = 1e-12F;
inline constexpr float single_reconstruction_floor = 1e-24F;

struct FactorisationLimits {
    double tolerance = 1e-5;
    std::size_t check_every = 10;
    std::size_t max_iterations = 5000;
    // When given, read (atomically) before every pass: once another thread sets it to nonzero, the
    // factorisation stops there, leaving w and h as they came.
    unsigned char* stop = nullptr;
    // Which of factorisation_builds() runs the passes: -1 for the last (the widest).
    int build = -1;
    // The samples are cut into this many parts (at most; of an even size) for the sums of W's
    // update. One part sums the samples in order.
    std::size_t parts = 1;
    // The threads that sweep the parts side by side (at most one per part), meeting twice an
    // iteration.
    unsigned threads = 1;
    // The passes compute in single precision (twice the values per register): the reconstruction,
    // the ratios and the sums of the updates in float; W and H held, and their updates applied, in
    // double, and the objective summed in double, so that the factorisation settles where the
    // double one does. Entries are then floored at single_factorisation_floor.
    bool single = false;
};

struct FactorisationOutcome {
    double objective = 0;  // at the W and H returned
    std::size_t iterations = 0;
    bool stopped = false;  // by `stop`: w and h are the start
};

// Factorises `counts` (classes x samples, row-major, finite and non-negative) from the start
// `w` (classes x rank, row-major, columns summing to 1) and `h` (rank x samples, row-major),
// all of them at least 1 in size; writes the result over `w` and `h`. Allocates its working
// arrays once per call.
// The builds of the passes this processor runs, plainest first: "baseline", then "avx2" and
// "avx512" where the processor has them. They differ in the order of their sums, so in the last
// bits of a result.
std::vector<const char*> factorisation_builds();

FactorisationOutcome factorise(const double* counts, std::size_t classes, std::size_t samples, std::size_t rank,
                               double* w, double* h, const FactorisationLimits& limits);

}  // namespace mutcontextor::engine
