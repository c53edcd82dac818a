// The factorisation's iterations (factorisation.hpp). A column of V and of the reconstruction is
// padded with zeros to a multiple of `padding` values, so that every loop over classes runs whole
// vectors; W is held transposed (rank x padded classes) and H transposed (samples x rank), so
// that what one sample needs is contiguous. The loops run over blocks of values that fill one
// vector register, their sums kept in registers and taken in a fixed order: 64 bytes in the
// AVX-512 build (8 doubles or 16 floats), 32 in the AVX2 one, 16 in the baseline one (SSE2 on
// x86-64, NEON on ARM); the best build the processor runs is chosen at the first call. Each build
// computes in double or in single precision (`Real`).
#include "engine/factorisation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <latch>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/platform.hpp"

// The block types are passed only between functions inlined into their callers, so the warning
// that their passing convention differs between builds for different processors concerns no call.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace mutcontextor::engine {

namespace {

// The floors of the passes in each precision (factorisation.hpp).
template <class Real>
struct Floors;
template <>
struct Floors<double> {
    static constexpr double entry = factorisation_floor, reconstruction = reconstruction_floor;
};
template <>
struct Floors<float> {
    static constexpr float entry = single_factorisation_floor, reconstruction = single_reconstruction_floor;
};

// A column is padded to a multiple of this many values: whole blocks for every build below (64 bytes).
template <class Real>
constexpr std::size_t padding = 64 / sizeof(Real);

// W and H are held in double whatever `Real` the passes compute in, so that updates smaller than
// the rounding of single precision still add up over the iterations (the passes in single precision
// would otherwise stall short of where those in double settle).
template <class Real>
struct Working {
    static constexpr bool held_apart = !std::is_same_v<Real, double>;
    std::size_t classes, padded, samples, rank;
    std::vector<Real> counts;     // samples x padded: column j of V
    std::vector<Real> w;          // rank x padded: W transposed, padding 0, as the passes read it
    std::vector<double> held_w;   // the same in double, when the passes are not: what W's updates change
    std::vector<double> h;        // samples x rank: H transposed
    std::vector<double> saved_h;  // samples x rank: H as it was at the start of the last checking sweep
    std::vector<double> scale;    // rank: the column sums of W that H's rows take at the next sweep

    Working(std::size_t classes_, std::size_t samples_, std::size_t rank_)
        : classes(classes_), padded((classes_ + padding<Real> - 1) / padding<Real> * padding<Real>),
          samples(samples_), rank(rank_), counts(samples * padded), w(rank * padded),
          held_w(held_apart ? rank * padded : 0), h(samples * rank), saved_h(samples * rank), scale(rank) {}

    // W as the updates hold it.
    double* updated_w() {
        if constexpr (held_apart)
            return held_w.data();
        else
            return w.data();
    }
};

// What the sweep of one part of the samples writes: its share of W's update, and its own columns.
template <class Real>
struct Scratch {
    std::vector<Real> numerator;  // rank x padded: the sum over the part's samples of ratio x h
    std::vector<Real> h_sums;     // rank: the sum over the part's samples of the updated H
    std::vector<Real> product;    // padded: one column of W H
    std::vector<Real> ratio;      // padded: one column of V / (W H)
    std::vector<Real> waiting;    // padded: the ratio of the first sample of a pair, for W's update
    std::vector<Real> columns;    // 2 x rank: the pair's H columns in Real, when H is held apart

    explicit Scratch(const Working<Real>& work)
        : numerator(work.rank * work.padded), h_sums(work.rank), product(work.padded), ratio(work.padded),
          waiting(work.padded), columns(Working<Real>::held_apart ? 2 * work.rank : 0) {}
};

struct SweepSums {
    double log_sum = 0;  // sum V log(W H) at the sweep's start
    double h_sum = 0;    // sum H at the sweep's start
};

// A block of `bytes` bytes of `Real`, the compiler's generic vector type: one register of the build
// it is compiled for (a wider type would be emulated, many times slower). Spelt out per type and
// width: GCC drops a vector type that depends on a template parameter.
template <class Real, std::size_t bytes>
struct BlockOf;
#define MUTCONTEXTOR_BLOCK_OF(Real, bytes)                      \
    template <>                                                 \
    struct BlockOf<Real, bytes> {                               \
        using type = Real __attribute__((vector_size(bytes)));  \
    }
MUTCONTEXTOR_BLOCK_OF(double, 16);
MUTCONTEXTOR_BLOCK_OF(double, 32);
MUTCONTEXTOR_BLOCK_OF(double, 64);
MUTCONTEXTOR_BLOCK_OF(float, 16);
MUTCONTEXTOR_BLOCK_OF(float, 32);
MUTCONTEXTOR_BLOCK_OF(float, 64);
#undef MUTCONTEXTOR_BLOCK_OF

// The passes over blocks of one register of `bytes` bytes, in `Real`.
template <class Real, std::size_t bytes>
struct Kernel {
    static constexpr std::size_t lanes = bytes / sizeof(Real);
    using Block = typename BlockOf<Real, bytes>::type;
    static constexpr Real entry_floor = Floors<Real>::entry, product_floor = Floors<Real>::reconstruction;

    [[gnu::always_inline]] static Block load(const Real* from) noexcept {
        Block block;
        std::memcpy(&block, from, sizeof block);
        return block;
    }

    [[gnu::always_inline]] static void store(Real* to, const Block& block) noexcept {
        std::memcpy(to, &block, sizeof block);
    }

    // The objective is summed in double whatever `Real` is: blocks of doubles of the same register.
    static constexpr std::size_t double_lanes = bytes / sizeof(double);
    using Doubles = typename BlockOf<double, bytes>::type;

    // The logarithm of each lane, read as at least the reconstruction's floor: the vector maths
    // library's for a whole block where it is linked (about a fifth of the time of one at a time).
    [[gnu::always_inline]] static Doubles logarithm(const Doubles& values) noexcept {
        Doubles floored;
        for (std::size_t lane = 0; lane < double_lanes; ++lane)
            floored[lane] = std::max(values[lane], static_cast<double>(product_floor));
#if MUTCONTEXTOR_VECTOR_LOG
        if constexpr (double_lanes == 8) return _ZGVeN8v_log(floored);
        if constexpr (double_lanes == 4) return _ZGVdN4v_log(floored);
#endif
        Doubles logs;
        for (std::size_t lane = 0; lane < double_lanes; ++lane) logs[lane] = std::log(floored[lane]);
        return logs;
    }

    // The sum of values `first` to `first + count`, halves first: a fixed order.
    template <class Value, std::size_t first, std::size_t count>
    [[gnu::always_inline]] static Value tree_sum(const Value* values) noexcept {
        if constexpr (count == 1)
            return values[first];
        else
            return tree_sum<Value, first, count / 2>(values) + tree_sum<Value, first + count / 2, count / 2>(values);
    }

    // The sum of a block's lanes (`Value`s), in that order.
    template <class Value, class AnyBlock>
    [[gnu::always_inline]] static Value lane_sum(const AnyBlock& block) noexcept {
        constexpr std::size_t count = sizeof block / sizeof(Value);
        Value values[count];
        std::memcpy(values, &block, sizeof block);
        return tree_sum<Value, 0, count>(values);
    }

    // sum counts log(product) over a column, in double, as blocks of lanes.
    [[gnu::always_inline]] static Doubles log_terms(const Real* counts, const Real* product,
                                                    std::size_t padded) noexcept {
        Doubles logs = {};
        for (std::size_t c = 0; c < padded; c += double_lanes) {
            Doubles values, weights;
            for (std::size_t lane = 0; lane < double_lanes; ++lane) {
                values[lane] = static_cast<double>(product[c + lane]);
                weights[lane] = static_cast<double>(counts[c + lane]);
            }
            logs += weights * logarithm(values);
        }
        return logs;
    }

    // Blocks first to first + group of product = W h, their sums in registers, each over the rank
    // in order.
    template <std::size_t group>
    [[gnu::always_inline]] static void reconstruct_blocks(const Real* w, std::size_t padded, std::size_t rank,
                                                          const Real* h, Real* product,
                                                          std::size_t first) noexcept {
        Block sums[group];
        for (std::size_t g = 0; g < group; ++g) sums[g] = h[0] * load(w + first + g * lanes);
        for (std::size_t k = 1; k < rank; ++k) {
            const Real* row = w + k * padded + first;
            const Real weight = h[k];
            for (std::size_t g = 0; g < group; ++g) sums[g] += weight * load(row + g * lanes);
        }
        for (std::size_t g = 0; g < group; ++g) store(product + first + g * lanes, sums[g]);
    }

    // product = W h, the reconstruction's column for the sample of `h` (rank values): eight blocks
    // at a time (independent sums, so that the multiply-adds overlap), then four, two, one.
    [[gnu::always_inline]] static void reconstruct(const Working<Real>& work, const Real* h, Real* product) noexcept {
        const Real* w = work.w.data();
        const std::size_t padded = work.padded, rank = work.rank;
        std::size_t first = 0;
        for (; first + 8 * lanes <= padded; first += 8 * lanes) reconstruct_blocks<8>(w, padded, rank, h, product, first);
        for (; first + 4 * lanes <= padded; first += 4 * lanes) reconstruct_blocks<4>(w, padded, rank, h, product, first);
        for (; first + 2 * lanes <= padded; first += 2 * lanes)
            reconstruct_blocks<2>(w, padded, rank, h, product, first);
        for (; first < padded; first += lanes) reconstruct_blocks<1>(w, padded, rank, h, product, first);
    }

    // ratio = counts / max(product, the reconstruction's floor): 0 in the padding.
    [[gnu::always_inline]] static void divide(const Real* counts, const Real* product, Real* ratio,
                                              std::size_t padded) noexcept {
        for (std::size_t c = 0; c < padded; ++c) ratio[c] = counts[c] / std::max(product[c], product_floor);
    }

    // h[k] *= (W^T ratio)[k] for rows first to first + group of W, each its own sums over the
    // classes in order.
    template <std::size_t group>
    [[gnu::always_inline]] static void project_rows(const Real* w, std::size_t padded, const Real* ratio,
                                                    double* h, std::size_t first) noexcept {
        Block sums[group] = {};
        for (std::size_t c = 0; c < padded; c += lanes) {
            const Block part = load(ratio + c);
            for (std::size_t g = 0; g < group; ++g) sums[g] += load(w + (first + g) * padded + c) * part;
        }
        for (std::size_t g = 0; g < group; ++g) h[first + g] *= lane_sum<Real>(sums[g]);
    }

    // h[k] *= (W^T ratio)[k]: eight rows of W at a time, then four, two, one.
    [[gnu::always_inline]] static void scale_by_projection(const Working<Real>& work, const Real* ratio,
                                                           double* h) noexcept {
        const Real* w = work.w.data();
        const std::size_t padded = work.padded, rank = work.rank;
        std::size_t k = 0;
        for (; k + 8 <= rank; k += 8) project_rows<8>(w, padded, ratio, h, k);
        for (; k + 4 <= rank; k += 4) project_rows<4>(w, padded, ratio, h, k);
        for (; k + 2 <= rank; k += 2) project_rows<2>(w, padded, ratio, h, k);
        for (; k < rank; ++k) project_rows<1>(w, padded, ratio, h, k);
    }

    // numerator[k] += h[k] ratio, h_sums += h (the sizes and pointers held apart from `work`, whose
    // members the stores could otherwise alias).
    [[gnu::always_inline]] static void gather(Real* numerator, Real* h_sums, std::size_t padded, std::size_t rank,
                                              const Real* ratio, const Real* h) noexcept {
        for (std::size_t k = 0; k < rank; ++k) {
            Real* row = numerator + k * padded;
            const Real weight = h[k];
            for (std::size_t c = 0; c < padded; c += lanes) store(row + c, load(row + c) + weight * load(ratio + c));
            h_sums[k] += weight;
        }
    }

    // The same for two samples at once, added together first: half the numerator's loads and stores.
    [[gnu::always_inline]] static void gather_two(Real* numerator, Real* h_sums, std::size_t padded,
                                                  std::size_t rank, const Real* ratio, const Real* h,
                                                  const Real* other_ratio, const Real* other_h) noexcept {
        for (std::size_t k = 0; k < rank; ++k) {
            Real* row = numerator + k * padded;
            const Real weight = h[k], other_weight = other_h[k];
            for (std::size_t c = 0; c < padded; c += lanes)
                store(row + c, load(row + c) + (weight * load(ratio + c) + other_weight * load(other_ratio + c)));
            h_sums[k] += weight + other_weight;
        }
    }

    // H's column of a sample as the passes read it: the held one itself, or a copy in Real (in one
    // of two places, by the sample's parity, so that the first of a pair is kept for the second).
    [[gnu::always_inline]] static const Real* column_of(const double* h, Scratch<Real>& scratch, std::size_t sample,
                                                        std::size_t rank) noexcept {
        if constexpr (Working<Real>::held_apart) {
            Real* copy = scratch.columns.data() + (sample % 2) * rank;
            for (std::size_t k = 0; k < rank; ++k) copy[k] = static_cast<Real>(h[k]);
            return copy;
        } else {
            return h;
        }
    }

    // One pass over the samples `first` to `last` (exclusive; `first` even). `rescale`: H's rows first
    // take the scale and the floor of the last W update. `check`: the objective's sums at the pass's
    // start are taken, and H saved. `update`: each sample's H column is updated, and the part's
    // share of W's update gathered into the scratch's `numerator` and `h_sums`. Reads W and the
    // scale, writes only the part's columns of H and its scratch: parts can be swept side by side.
    [[gnu::always_inline]] static SweepSums sweep(Working<Real>& work, Scratch<Real>& scratch, std::size_t first,
                                                  std::size_t last, bool rescale, bool check, bool update) noexcept {
        const std::size_t padded = work.padded, rank = work.rank;
        Real* product = scratch.product.data();
        Real* ratio = scratch.ratio.data();
        Real* waiting = scratch.waiting.data();
        Real* numerator = scratch.numerator.data();
        Real* h_sums = scratch.h_sums.data();
        const double* scale = work.scale.data();
        const Real* all_counts = work.counts.data();
        double* all_h = work.h.data();
        double* saved_h = work.saved_h.data();
        std::fill(scratch.numerator.begin(), scratch.numerator.end(), Real(0));
        std::fill(scratch.h_sums.begin(), scratch.h_sums.end(), Real(0));
        Doubles log_lanes = {};
        SweepSums sums;
        const Real* waiting_column = nullptr;  // the H column of the first sample of a pair
        for (std::size_t sample = first; sample < last; ++sample) {
            const Real* counts = all_counts + sample * padded;
            double* h = all_h + sample * rank;
            if (rescale)
                for (std::size_t k = 0; k < rank; ++k) h[k] = std::max(h[k] * scale[k], static_cast<double>(entry_floor));
            reconstruct(work, column_of(h, scratch, sample, rank), product);
            if (check) {
                log_lanes += log_terms(counts, product, padded);
                for (std::size_t k = 0; k < rank; ++k) sums.h_sum += h[k];
                std::copy(h, h + rank, saved_h + sample * rank);
            }
            if (!update) continue;
            // H: h *= W^T (v / W h), the columns of W summing to 1; then W's update from this H.
            divide(counts, product, ratio, padded);
            scale_by_projection(work, ratio, h);
            const Real* column = column_of(h, scratch, sample, rank);
            reconstruct(work, column, product);
            // Samples are gathered in pairs (0 and 1, 2 and 3, ...): the first of a pair waits in
            // the other ratio buffer.
            if (sample % 2 == 0) {
                divide(counts, product, waiting, padded);
                waiting_column = column;
                if (sample + 1 == last) gather(numerator, h_sums, padded, rank, waiting, column);
            } else {
                divide(counts, product, ratio, padded);
                gather_two(numerator, h_sums, padded, rank, waiting, waiting_column, ratio, column);
            }
        }
        sums.log_sum = lane_sum<double>(log_lanes);
        return sums;
    }
};

template <class Real>
using Sweep = SweepSums (*)(Working<Real>&, Scratch<Real>&, std::size_t, std::size_t, bool, bool, bool) noexcept;

template <class Real>
SweepSums sweep_baseline(Working<Real>& work, Scratch<Real>& scratch, std::size_t first, std::size_t last,
                         bool rescale, bool check, bool update) noexcept {
    return Kernel<Real, 16>::sweep(work, scratch, first, last, rescale, check, update);
}

#if MUTCONTEXTOR_X86_BUILDS
template <class Real>
[[gnu::target("avx2,fma")]] SweepSums sweep_avx2(Working<Real>& work, Scratch<Real>& scratch, std::size_t first,
                                                 std::size_t last, bool rescale, bool check, bool update) noexcept {
    return Kernel<Real, 32>::sweep(work, scratch, first, last, rescale, check, update);
}

template <class Real>
[[gnu::target("avx512f,avx512dq,avx512vl,avx2,fma")]] SweepSums sweep_avx512(Working<Real>& work,
                                                                           Scratch<Real>& scratch,
                                                                           std::size_t first, std::size_t last,
                                                                           bool rescale, bool check,
                                                                           bool update) noexcept {
    return Kernel<Real, 64>::sweep(work, scratch, first, last, rescale, check, update);
}
#endif

struct Build {
    const char* name;
    Sweep<double> sweep;
    Sweep<float> single_sweep;

    template <class Real>
    Sweep<Real> sweep_of() const {
        if constexpr (std::is_same_v<Real, float>)
            return single_sweep;
        else
            return sweep;
    }
};

// The builds this processor runs, plainest first.
std::vector<Build> runnable_builds() {
    std::vector<Build> builds{{"baseline", sweep_baseline<double>, sweep_baseline<float>}};
#if MUTCONTEXTOR_X86_BUILDS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        builds.push_back({"avx2", sweep_avx2<double>, sweep_avx2<float>});
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
            __builtin_cpu_supports("avx512vl"))
            builds.push_back({"avx512", sweep_avx512<double>, sweep_avx512<float>});
    }
#endif
    return builds;
}

const std::vector<Build>& builds() {
    static const std::vector<Build> found = runnable_builds();
    return found;
}

// Rows `first` to `last` of W (transposed) *= numerator / h_sums, each rescaled to sum to 1 (the
// scale kept for H), then floored; the passes' copy of them made, when they are held apart.
template <class Real>
void update_w(Working<Real>& work, const Real* numerator, const Real* h_sums, std::size_t first,
              std::size_t last) noexcept {
    for (std::size_t k = first; k < last; ++k) {
        double* row = work.updated_w() + k * work.padded;
        const Real* gathered = numerator + k * work.padded;
        const Real h_sum = h_sums[k];
        double total = 0;
        for (std::size_t c = 0; c < work.classes; ++c) {
            row[c] *= gathered[c] / h_sum;
            total += row[c];
        }
        for (std::size_t c = 0; c < work.classes; ++c) {
            row[c] = std::max(row[c] / total, static_cast<double>(Floors<Real>::entry));
            if constexpr (Working<Real>::held_apart) work.w[k * work.padded + c] = static_cast<Real>(row[c]);
        }
        work.scale[k] = total;
    }
}

// The samples cut into parts of an even size (so that no pair of the gathering straddles two).
struct Parts {
    std::size_t size, count;
    std::size_t first(std::size_t part, std::size_t samples) const { return std::min(part * size, samples); }
};

Parts parts_of(std::size_t samples, std::size_t wanted) {
    if (wanted <= 1) return {samples, 1};
    std::size_t size = (samples + wanted - 1) / wanted;
    size += size % 2;
    return {size, (samples + size - 1) / size};
}

// The iterations: every part swept; once all are, the objective checked (`decide`); then W's rows
// updated from the parts' sums, added in part order (`update_rows`), and the next iteration
// prepared (`advance`); until the objective settles or the iterations run out.
template <class Real>
class Iterations {
public:
    Iterations(Working<Real>& work, const FactorisationLimits& limits, Sweep<Real> sweep, double constant)
        : work_(work),
          limits_(limits),
          sweep_(sweep),
          constant_(constant),
          parts_(parts_of(work.samples, limits.parts)),
          scratch_(parts_.count, Scratch<Real>(work)),
          sums_(parts_.count),
          total_(parts_.count > 1 ? work.rank * work.padded : 0),
          total_h_(parts_.count > 1 ? work.rank : 0) {
        prepare();
    }

    std::size_t part_count() const { return parts_.count; }
    bool finished() const { return finished_; }

    void sweep(std::size_t part) noexcept {
        sums_[part] = sweep_(work_, scratch_[part], parts_.first(part, work_.samples),
                             parts_.first(part + 1, work_.samples), rescale_, check_, update_);
    }

    // Once every part is swept: the objective, when this iteration checks it, and whether it settled.
    void decide() noexcept {
        if (!check_) return;
        double log_sum = 0, h_sum = 0;
        for (const SweepSums& sums : sums_) {
            log_sum += sums.log_sum;
            h_sum += sums.h_sum;
        }
        const double objective = constant_ - log_sum + h_sum;
        const bool settled =
            previous_ - objective <= limits_.tolerance * std::abs(objective) || done_ == limits_.max_iterations;
        previous_ = objective;
        if (settled) {
            objective_ = objective;
            finished_ = true;
        }
    }

    // Then W's rows `first` to `last` from the parts' sums, added in part order: rows can be
    // updated side by side.
    void update_rows(std::size_t first, std::size_t last) noexcept {
        if (parts_.count == 1) {
            update_w(work_, scratch_[0].numerator.data(), scratch_[0].h_sums.data(), first, last);
            return;
        }
        const std::size_t padded = work_.padded;
        for (std::size_t k = first; k < last; ++k) {
            Real* row = total_.data() + k * padded;
            std::copy_n(scratch_[0].numerator.data() + k * padded, padded, row);
            total_h_[k] = scratch_[0].h_sums[k];
            for (std::size_t part = 1; part < parts_.count; ++part) {
                const Real* gathered = scratch_[part].numerator.data() + k * padded;
                for (std::size_t c = 0; c < padded; ++c) row[c] += gathered[c];
                total_h_[k] += scratch_[part].h_sums[k];
            }
        }
        update_w(work_, total_.data(), total_h_.data(), first, last);
    }

    // Then on to the next iteration.
    void advance() noexcept {
        rescale_ = true;
        ++done_;
        prepare();
    }

    std::size_t rank() const { return work_.rank; }

    FactorisationOutcome outcome() const { return {objective_, done_, stopped_}; }

private:
    // The flags of the sweep of iteration `done_`, or the end when another thread asked for it.
    void prepare() noexcept {
        if (limits_.stop != nullptr &&
            std::atomic_ref<unsigned char>(*limits_.stop).load(std::memory_order_relaxed) != 0) {
            finished_ = stopped_ = true;
            return;
        }
        check_ = done_ > 0 && (done_ % limits_.check_every == 0 || done_ == limits_.max_iterations);
        update_ = done_ < limits_.max_iterations;
    }

    Working<Real>& work_;
    const FactorisationLimits& limits_;
    Sweep<Real> sweep_;
    double constant_;
    Parts parts_;
    std::vector<Scratch<Real>> scratch_;
    std::vector<SweepSums> sums_;
    std::vector<Real> total_, total_h_;  // the parts' numerators and h_sums added, when there are several
    std::size_t done_ = 0;                // iterations done before the coming sweep
    bool rescale_ = false, check_ = false, update_ = false, finished_ = false, stopped_ = false;
    double previous_ = std::numeric_limits<double>::infinity(), objective_ = 0;
};

// Where a team's threads meet: the last to arrive completes the step, then lets the others go. An
// iteration of a few hundred samples takes microseconds, less than a sleeping thread takes to wake,
// so the others spin a while before they yield the processor.
class Meeting {
public:
    explicit Meeting(unsigned team) : team_(team) {}

    template <class Completion>
    void arrive(Completion& complete) noexcept {
        const unsigned generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == team_) {
            complete();
            arrived_.store(0, std::memory_order_relaxed);
            generation_.store(generation + 1, std::memory_order_release);
            return;
        }
        for (unsigned spins = 0; generation_.load(std::memory_order_acquire) == generation; ++spins)
            if (spins >= spins_before_yielding) std::this_thread::yield();
    }

private:
    static constexpr unsigned spins_before_yielding = 1U << 14;
    const unsigned team_;
    std::atomic<unsigned> arrived_ = 0, generation_ = 0;
};

// Runs the iterations on `threads` threads, each sweeping its own run of parts and updating its own
// rows of W; they meet after each, where one of them completes the step.
template <class Real>
void iterate(Iterations<Real>& iterations, unsigned threads) {
    const std::size_t count = iterations.part_count(), rank = iterations.rank();
    const auto team = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), count));
    if (team == 1) {
        while (!iterations.finished()) {
            for (std::size_t part = 0; part < count; ++part) iterations.sweep(part);
            iterations.decide();
            if (iterations.finished()) break;
            iterations.update_rows(0, rank);
            iterations.advance();
        }
        return;
    }
    auto decide = [&iterations]() noexcept { iterations.decide(); };
    auto advance = [&iterations]() noexcept { iterations.advance(); };
    Meeting meeting(team);
    auto member = [&](unsigned index) noexcept {
        const std::size_t first = count * index / team, last = count * (index + 1) / team;
        while (!iterations.finished()) {
            for (std::size_t part = first; part < last; ++part) iterations.sweep(part);
            meeting.arrive(decide);
            if (iterations.finished()) break;
            iterations.update_rows(rank * index / team, rank * (index + 1) / team);
            meeting.arrive(advance);
        }
    };
    // The helpers wait at `start` until all of them exist: if one cannot be made, those made leave
    // without meeting, instead of waiting for it at the barrier.
    std::latch start(1);
    std::atomic<bool> abandoned = false;
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(team - 1);
        try {
            for (unsigned index = 1; index < team; ++index)
                helpers.emplace_back([&, index] {
                    start.wait();
                    if (!abandoned.load()) member(index);
                });
        } catch (...) {
            abandoned.store(true);
            start.count_down();
            throw;  // the helpers are joined on the way out
        }
        start.count_down();
        member(0);
    }
}

}  // namespace

std::vector<const char*> factorisation_builds() {
    std::vector<const char*> names;
    for (const Build& build : builds()) names.push_back(build.name);
    return names;
}

namespace {

// The factorisation with the passes in `Real`: the inputs and results in double.
template <class Real>
FactorisationOutcome factorise_in(const double* counts, std::size_t classes, std::size_t samples, std::size_t rank,
                                  double* w, double* h, const FactorisationLimits& limits) {
    Working<Real> work(classes, samples, rank);
    double constant = 0;  // sum V log V - sum V (0 log 0 = 0)
    for (std::size_t c = 0; c < classes; ++c)
        for (std::size_t n = 0; n < samples; ++n) {
            const double value = counts[c * samples + n];
            work.counts[n * work.padded + c] = static_cast<Real>(value);
            if (value > 0) constant += value * std::log(value);
            constant -= value;
        }
    for (std::size_t c = 0; c < classes; ++c)
        for (std::size_t k = 0; k < rank; ++k) {
            work.updated_w()[k * work.padded + c] = w[c * rank + k];
            work.w[k * work.padded + c] = static_cast<Real>(w[c * rank + k]);
        }
    for (std::size_t k = 0; k < rank; ++k)
        for (std::size_t n = 0; n < samples; ++n) work.h[n * rank + k] = h[k * samples + n];

    const std::vector<Build>& found = builds();
    const Build& build =
        found[std::min(limits.build < 0 ? found.size() - 1 : static_cast<std::size_t>(limits.build), found.size() - 1)];
    Iterations<Real> iterations(work, limits, build.template sweep_of<Real>(), constant);
    iterate(iterations, limits.threads);
    const FactorisationOutcome outcome = iterations.outcome();
    if (outcome.stopped) return outcome;
    // The state at the last sweep's start: W before its update, H as saved.
    for (std::size_t c = 0; c < classes; ++c)
        for (std::size_t k = 0; k < rank; ++k) w[c * rank + k] = work.updated_w()[k * work.padded + c];
    for (std::size_t k = 0; k < rank; ++k)
        for (std::size_t n = 0; n < samples; ++n) h[k * samples + n] = work.saved_h[n * rank + k];
    return outcome;
}

}  // namespace

FactorisationOutcome factorise(const double* counts, std::size_t classes, std::size_t samples, std::size_t rank,
                               double* w, double* h, const FactorisationLimits& limits) {
    return limits.single ? factorise_in<float>(counts, classes, samples, rank, w, h, limits)
                         : factorise_in<double>(counts, classes, samples, rank, w, h, limits);
}

}  // namespace mutcontextor::engine
