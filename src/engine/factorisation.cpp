// The factorisation's iterations (factorisation.hpp). A column of V and of the reconstruction is
// padded with zeros to a multiple of `padding` values, so that every loop over classes runs whole
// vectors; W is held transposed (rank x padded classes) and H transposed (samples x rank), so
// that what one sample needs is contiguous. The loops run over blocks of values that fill one
// vector register, their sums kept in registers and taken in a fixed order: 8 doubles in the
// AVX-512 build, 4 in the AVX2 one, 2 in the baseline one (SSE2 on x86-64, NEON on ARM); the
// best build the processor runs is chosen at the first call.
#include "engine/factorisation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/platform.hpp"

// The block types are passed only between functions inlined into their callers, so the warning
// that their passing convention differs between builds for different processors concerns no call.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace mutcontextor::engine {

namespace {

// A column is padded to a multiple of this many values: whole blocks for every build below.
constexpr std::size_t padding = 8;

struct Working {
    std::size_t classes, padded, samples, rank;
    std::vector<double> counts;     // samples x padded: column j of V
    std::vector<double> w;          // rank x padded: W transposed, padding 0
    std::vector<double> h;          // samples x rank: H transposed
    std::vector<double> saved_h;    // samples x rank: H as it was at the start of the last checking sweep
    std::vector<double> numerator;  // rank x padded: the sum over samples of ratio x h, W's update
    std::vector<double> h_sums;     // rank: the sum over samples of the updated H
    std::vector<double> scale;      // rank: the column sums of W that H's rows take at the next sweep
    std::vector<double> product;    // padded: one column of W H
    std::vector<double> ratio;      // padded: one column of V / (W H)
    std::vector<double> waiting;    // padded: the ratio of the first sample of a pair, for W's update

    Working(std::size_t classes_, std::size_t samples_, std::size_t rank_)
        : classes(classes_), padded((classes_ + padding - 1) / padding * padding), samples(samples_), rank(rank_),
          counts(samples * padded), w(rank * padded), h(samples * rank), saved_h(samples * rank),
          numerator(rank * padded), h_sums(rank), scale(rank), product(padded), ratio(padded), waiting(padded) {}
};

struct SweepSums {
    double log_sum = 0;  // sum V log(W H) at the sweep's start
    double h_sum = 0;    // sum H at the sweep's start
};

// A block of `lanes` doubles, the compiler's generic vector type: one register of the build it is
// compiled for (a wider type would be emulated, many times slower). Spelt out per width: GCC
// drops a vector size that depends on a template parameter.
template <std::size_t lanes>
struct BlockOf;
template <>
struct BlockOf<2> {
    using type = double __attribute__((vector_size(2 * sizeof(double))));
};
template <>
struct BlockOf<4> {
    using type = double __attribute__((vector_size(4 * sizeof(double))));
};
template <>
struct BlockOf<8> {
    using type = double __attribute__((vector_size(8 * sizeof(double))));
};

// The passes over blocks of `lanes` values.
template <std::size_t lanes>
struct Kernel {
    using Block = typename BlockOf<lanes>::type;

    [[gnu::always_inline]] static Block load(const double* from) noexcept {
        Block block;
        std::memcpy(&block, from, sizeof block);
        return block;
    }

    [[gnu::always_inline]] static void store(double* to, const Block& block) noexcept {
        std::memcpy(to, &block, sizeof block);
    }

    // The sum of a block's lanes, in a fixed order.
    [[gnu::always_inline]] static double lane_sum(const Block& block) noexcept {
        if constexpr (lanes == 8)
            return ((block[0] + block[1]) + (block[2] + block[3])) + ((block[4] + block[5]) + (block[6] + block[7]));
        else if constexpr (lanes == 4)
            return (block[0] + block[1]) + (block[2] + block[3]);
        else
            return block[0] + block[1];
    }

    // product = W h, the reconstruction's column for the sample of `h` (rank values): four blocks at
    // a time, their sums in registers.
    [[gnu::always_inline]] static void reconstruct(const Working& work, const double* h, double* product) noexcept {
        const double* w = work.w.data();
        const std::size_t padded = work.padded, rank = work.rank;
        std::size_t first = 0;
        for (; first + 4 * lanes <= padded; first += 4 * lanes) {
            Block s0 = h[0] * load(w + first), s1 = h[0] * load(w + first + lanes);
            Block s2 = h[0] * load(w + first + 2 * lanes), s3 = h[0] * load(w + first + 3 * lanes);
            for (std::size_t k = 1; k < rank; ++k) {
                const double* row = w + k * padded + first;
                const double weight = h[k];
                s0 += weight * load(row);
                s1 += weight * load(row + lanes);
                s2 += weight * load(row + 2 * lanes);
                s3 += weight * load(row + 3 * lanes);
            }
            store(product + first, s0);
            store(product + first + lanes, s1);
            store(product + first + 2 * lanes, s2);
            store(product + first + 3 * lanes, s3);
        }
        for (; first < padded; first += lanes) {
            Block s0 = h[0] * load(w + first);
            for (std::size_t k = 1; k < rank; ++k) s0 += h[k] * load(w + k * padded + first);
            store(product + first, s0);
        }
    }

    // ratio = counts / max(product, reconstruction_floor): 0 in the padding.
    [[gnu::always_inline]] static void divide(const double* counts, const double* product, double* ratio,
                                              std::size_t padded) noexcept {
        for (std::size_t c = 0; c < padded; ++c) ratio[c] = counts[c] / std::max(product[c], reconstruction_floor);
    }

    // h[k] *= (W^T ratio)[k]: four rows of W at a time, each its own sums.
    [[gnu::always_inline]] static void scale_by_projection(const Working& work, const double* ratio, double* h) noexcept {
        const double* w = work.w.data();
        const std::size_t padded = work.padded, rank = work.rank;
        std::size_t k = 0;
        for (; k + 4 <= rank; k += 4) {
            const double *r0 = w + k * padded, *r1 = r0 + padded, *r2 = r1 + padded, *r3 = r2 + padded;
            Block s0 = {}, s1 = {}, s2 = {}, s3 = {};
            for (std::size_t c = 0; c < padded; c += lanes) {
                const Block part = load(ratio + c);
                s0 += load(r0 + c) * part;
                s1 += load(r1 + c) * part;
                s2 += load(r2 + c) * part;
                s3 += load(r3 + c) * part;
            }
            h[k] *= lane_sum(s0);
            h[k + 1] *= lane_sum(s1);
            h[k + 2] *= lane_sum(s2);
            h[k + 3] *= lane_sum(s3);
        }
        for (; k < rank; ++k) {
            const double* row = w + k * padded;
            Block s0 = {};
            for (std::size_t c = 0; c < padded; c += lanes) s0 += load(row + c) * load(ratio + c);
            h[k] *= lane_sum(s0);
        }
    }

    // numerator[k] += h[k] ratio, h_sums += h (the sizes and pointers held apart from `work`, whose
    // members the stores could otherwise alias).
    [[gnu::always_inline]] static void gather(double* numerator, double* h_sums, std::size_t padded, std::size_t rank,
                                              const double* ratio, const double* h) noexcept {
        for (std::size_t k = 0; k < rank; ++k) {
            double* row = numerator + k * padded;
            const double weight = h[k];
            for (std::size_t c = 0; c < padded; c += lanes) store(row + c, load(row + c) + weight * load(ratio + c));
            h_sums[k] += weight;
        }
    }

    // The same for two samples at once, added together first: half the numerator's loads and stores.
    [[gnu::always_inline]] static void gather_two(double* numerator, double* h_sums, std::size_t padded,
                                                  std::size_t rank, const double* ratio, const double* h,
                                                  const double* other_ratio, const double* other_h) noexcept {
        for (std::size_t k = 0; k < rank; ++k) {
            double* row = numerator + k * padded;
            const double weight = h[k], other_weight = other_h[k];
            for (std::size_t c = 0; c < padded; c += lanes)
                store(row + c, load(row + c) + (weight * load(ratio + c) + other_weight * load(other_ratio + c)));
            h_sums[k] += weight + other_weight;
        }
    }

    // One pass over the samples. `rescale`: H's rows first take the scale and the floor of the last W
    // update. `check`: the objective's sums at the pass's start are taken, and H saved. `update`: each
    // sample's H column is updated, and W's update gathered into `numerator` and `h_sums`.
    [[gnu::always_inline]] static SweepSums sweep(Working& work, bool rescale, bool check, bool update) noexcept {
        const std::size_t padded = work.padded, rank = work.rank;
        double* product = work.product.data();
        double* ratio = work.ratio.data();
        double* waiting = work.waiting.data();
        double* numerator = work.numerator.data();
        double* h_sums = work.h_sums.data();
        const double* scale = work.scale.data();
        const double* all_counts = work.counts.data();
        double* all_h = work.h.data();
        double* saved_h = work.saved_h.data();
        const std::size_t samples = work.samples;
        std::fill(work.numerator.begin(), work.numerator.end(), 0.0);
        std::fill(work.h_sums.begin(), work.h_sums.end(), 0.0);
        Block log_lanes = {};
        SweepSums sums;
        for (std::size_t sample = 0; sample < samples; ++sample) {
            const double* counts = all_counts + sample * padded;
            double* h = all_h + sample * rank;
            if (rescale)
                for (std::size_t k = 0; k < rank; ++k) h[k] = std::max(h[k] * scale[k], factorisation_floor);
            reconstruct(work, h, product);
            if (check) {
                Block logs = {};
                for (std::size_t c = 0; c < padded; c += lanes) {
                    Block part;
                    for (std::size_t lane = 0; lane < lanes; ++lane)
                        part[lane] = std::log(std::max(product[c + lane], reconstruction_floor));
                    logs += load(counts + c) * part;
                }
                log_lanes += logs;
                for (std::size_t k = 0; k < rank; ++k) sums.h_sum += h[k];
                std::copy(h, h + rank, saved_h + sample * rank);
            }
            if (!update) continue;
            // H: h *= W^T (v / W h), the columns of W summing to 1; then W's update from this H.
            divide(counts, product, ratio, padded);
            scale_by_projection(work, ratio, h);
            reconstruct(work, h, product);
            // Samples are gathered in pairs (0 and 1, 2 and 3, ...): the first of a pair waits in
            // the other ratio buffer.
            if (sample % 2 == 0) {
                divide(counts, product, waiting, padded);
                if (sample + 1 == samples) gather(numerator, h_sums, padded, rank, waiting, h);
            } else {
                divide(counts, product, ratio, padded);
                gather_two(numerator, h_sums, padded, rank, waiting, h - rank, ratio, h);
            }
        }
        sums.log_sum = lane_sum(log_lanes);
        return sums;
    }
};

using Sweep = SweepSums (*)(Working&, bool, bool, bool) noexcept;

SweepSums sweep_baseline(Working& work, bool rescale, bool check, bool update) noexcept {
    return Kernel<2>::sweep(work, rescale, check, update);
}

#if MUTCONTEXTOR_X86_BUILDS
[[gnu::target("avx2,fma")]] SweepSums sweep_avx2(Working& work, bool rescale, bool check, bool update) noexcept {
    return Kernel<4>::sweep(work, rescale, check, update);
}

[[gnu::target("avx512f,avx512dq,avx512vl,avx2,fma")]] SweepSums sweep_avx512(Working& work, bool rescale, bool check,
                                                                           bool update) noexcept {
    return Kernel<8>::sweep(work, rescale, check, update);
}
#endif

struct Build {
    const char* name;
    Sweep sweep;
};

// The builds this processor runs, plainest first.
std::vector<Build> runnable_builds() {
    std::vector<Build> builds{{"baseline", sweep_baseline}};
#if MUTCONTEXTOR_X86_BUILDS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        builds.push_back({"avx2", sweep_avx2});
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
            __builtin_cpu_supports("avx512vl"))
            builds.push_back({"avx512", sweep_avx512});
    }
#endif
    return builds;
}

const std::vector<Build>& builds() {
    static const std::vector<Build> found = runnable_builds();
    return found;
}

// W *= numerator / h_sums, its columns rescaled to sum to 1 (the scale kept for H), then floored.
void update_w(Working& work) noexcept {
    for (std::size_t k = 0; k < work.rank; ++k) {
        double* row = work.w.data() + k * work.padded;
        const double* gathered = work.numerator.data() + k * work.padded;
        const double h_sum = work.h_sums[k];
        double total = 0;
        for (std::size_t c = 0; c < work.classes; ++c) {
            row[c] *= gathered[c] / h_sum;
            total += row[c];
        }
        for (std::size_t c = 0; c < work.classes; ++c) row[c] = std::max(row[c] / total, factorisation_floor);
        work.scale[k] = total;
    }
}

}  // namespace

std::vector<const char*> factorisation_builds() {
    std::vector<const char*> names;
    for (const Build& build : builds()) names.push_back(build.name);
    return names;
}

FactorisationOutcome factorise(const double* counts, std::size_t classes, std::size_t samples, std::size_t rank,
                               double* w, double* h, const FactorisationLimits& limits) {
    Working work(classes, samples, rank);
    double constant = 0;  // sum V log V - sum V (0 log 0 = 0)
    for (std::size_t c = 0; c < classes; ++c)
        for (std::size_t n = 0; n < samples; ++n) {
            const double value = counts[c * samples + n];
            work.counts[n * work.padded + c] = value;
            if (value > 0) constant += value * std::log(value);
            constant -= value;
        }
    for (std::size_t c = 0; c < classes; ++c)
        for (std::size_t k = 0; k < rank; ++k) work.w[k * work.padded + c] = w[c * rank + k];
    for (std::size_t k = 0; k < rank; ++k)
        for (std::size_t n = 0; n < samples; ++n) work.h[n * rank + k] = h[k * samples + n];

    const std::vector<Build>& found = builds();
    const Sweep sweep = found[std::min(limits.build < 0 ? found.size() - 1 : static_cast<std::size_t>(limits.build),
                                       found.size() - 1)].sweep;
    double previous = std::numeric_limits<double>::infinity();
    bool rescale = false;
    for (std::size_t done = 0;; ++done) {  // iterations done before this sweep
        if (limits.stop != nullptr && std::atomic_ref<unsigned char>(*limits.stop).load(std::memory_order_relaxed) != 0)
            return {0, done, true};
        const bool check = done > 0 && (done % limits.check_every == 0 || done == limits.max_iterations);
        const bool update = done < limits.max_iterations;
        const SweepSums sums = sweep(work, rescale, check, update);
        if (check) {
            const double objective = constant - sums.log_sum + sums.h_sum;
            const bool settled =
                previous - objective <= limits.tolerance * std::abs(objective) || done == limits.max_iterations;
            previous = objective;
            if (settled) {
                // The state at the sweep's start: W before this sweep's update, H as saved.
                for (std::size_t c = 0; c < classes; ++c)
                    for (std::size_t k = 0; k < rank; ++k) w[c * rank + k] = work.w[k * work.padded + c];
                for (std::size_t k = 0; k < rank; ++k)
                    for (std::size_t n = 0; n < samples; ++n) h[k * samples + n] = work.saved_h[n * rank + k];
                return {objective, done};
            }
        }
        update_w(work);
        rescale = true;
    }
}

}  // namespace mutcontextor::engine
