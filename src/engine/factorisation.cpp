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
#include <latch>
#include <limits>
#include <thread>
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
    std::vector<double> scale;      // rank: the column sums of W that H's rows take at the next sweep

    Working(std::size_t classes_, std::size_t samples_, std::size_t rank_)
        : classes(classes_), padded((classes_ + padding - 1) / padding * padding), samples(samples_), rank(rank_),
          counts(samples * padded), w(rank * padded), h(samples * rank), saved_h(samples * rank), scale(rank) {}
};

// What the sweep of one part of the samples writes: its share of W's update, and its own columns.
struct Scratch {
    std::vector<double> numerator;  // rank x padded: the sum over the part's samples of ratio x h
    std::vector<double> h_sums;     // rank: the sum over the part's samples of the updated H
    std::vector<double> product;    // padded: one column of W H
    std::vector<double> ratio;      // padded: one column of V / (W H)
    std::vector<double> waiting;    // padded: the ratio of the first sample of a pair, for W's update

    explicit Scratch(const Working& work)
        : numerator(work.rank * work.padded), h_sums(work.rank), product(work.padded), ratio(work.padded),
          waiting(work.padded) {}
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

    // The logarithm of each lane, read as at least reconstruction_floor: the vector maths library's
    // for a whole block where it is linked (about a fifth of the time of one at a time).
    [[gnu::always_inline]] static Block logarithm(const Block& values) noexcept {
        Block floored;
        for (std::size_t lane = 0; lane < lanes; ++lane) floored[lane] = std::max(values[lane], reconstruction_floor);
#if MUTCONTEXTOR_VECTOR_LOG
        if constexpr (lanes == 8) return _ZGVeN8v_log(floored);
        if constexpr (lanes == 4) return _ZGVdN4v_log(floored);
#endif
        Block logs;
        for (std::size_t lane = 0; lane < lanes; ++lane) logs[lane] = std::log(floored[lane]);
        return logs;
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

    // Blocks first to first + group of product = W h, their sums in registers, each over the rank
    // in order.
    template <std::size_t group>
    [[gnu::always_inline]] static void reconstruct_blocks(const double* w, std::size_t padded, std::size_t rank,
                                                          const double* h, double* product,
                                                          std::size_t first) noexcept {
        Block sums[group];
        for (std::size_t g = 0; g < group; ++g) sums[g] = h[0] * load(w + first + g * lanes);
        for (std::size_t k = 1; k < rank; ++k) {
            const double* row = w + k * padded + first;
            const double weight = h[k];
            for (std::size_t g = 0; g < group; ++g) sums[g] += weight * load(row + g * lanes);
        }
        for (std::size_t g = 0; g < group; ++g) store(product + first + g * lanes, sums[g]);
    }

    // product = W h, the reconstruction's column for the sample of `h` (rank values): eight blocks
    // at a time (independent sums, so that the multiply-adds overlap), then four, then one.
    [[gnu::always_inline]] static void reconstruct(const Working& work, const double* h, double* product) noexcept {
        const double* w = work.w.data();
        const std::size_t padded = work.padded, rank = work.rank;
        std::size_t first = 0;
        for (; first + 8 * lanes <= padded; first += 8 * lanes) reconstruct_blocks<8>(w, padded, rank, h, product, first);
        for (; first + 4 * lanes <= padded; first += 4 * lanes) reconstruct_blocks<4>(w, padded, rank, h, product, first);
        for (; first < padded; first += lanes) reconstruct_blocks<1>(w, padded, rank, h, product, first);
    }

    // ratio = counts / max(product, reconstruction_floor): 0 in the padding.
    [[gnu::always_inline]] static void divide(const double* counts, const double* product, double* ratio,
                                              std::size_t padded) noexcept {
        for (std::size_t c = 0; c < padded; ++c) ratio[c] = counts[c] / std::max(product[c], reconstruction_floor);
    }

    // h[k] *= (W^T ratio)[k] for rows first to first + group of W, each its own sums over the
    // classes in order.
    template <std::size_t group>
    [[gnu::always_inline]] static void project_rows(const double* w, std::size_t padded, const double* ratio,
                                                    double* h, std::size_t first) noexcept {
        Block sums[group] = {};
        for (std::size_t c = 0; c < padded; c += lanes) {
            const Block part = load(ratio + c);
            for (std::size_t g = 0; g < group; ++g) sums[g] += load(w + (first + g) * padded + c) * part;
        }
        for (std::size_t g = 0; g < group; ++g) h[first + g] *= lane_sum(sums[g]);
    }

    // h[k] *= (W^T ratio)[k]: eight rows of W at a time, then four, then one.
    [[gnu::always_inline]] static void scale_by_projection(const Working& work, const double* ratio, double* h) noexcept {
        const double* w = work.w.data();
        const std::size_t padded = work.padded, rank = work.rank;
        std::size_t k = 0;
        for (; k + 8 <= rank; k += 8) project_rows<8>(w, padded, ratio, h, k);
        for (; k + 4 <= rank; k += 4) project_rows<4>(w, padded, ratio, h, k);
        for (; k < rank; ++k) project_rows<1>(w, padded, ratio, h, k);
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

    // One pass over the samples `first` to `last` (exclusive; `first` even). `rescale`: H's rows first
    // take the scale and the floor of the last W update. `check`: the objective's sums at the pass's
    // start are taken, and H saved. `update`: each sample's H column is updated, and the part's
    // share of W's update gathered into the scratch's `numerator` and `h_sums`. Reads W and the
    // scale, writes only the part's columns of H and its scratch: parts can be swept side by side.
    [[gnu::always_inline]] static SweepSums sweep(Working& work, Scratch& scratch, std::size_t first, std::size_t last,
                                                  bool rescale, bool check, bool update) noexcept {
        const std::size_t padded = work.padded, rank = work.rank;
        double* product = scratch.product.data();
        double* ratio = scratch.ratio.data();
        double* waiting = scratch.waiting.data();
        double* numerator = scratch.numerator.data();
        double* h_sums = scratch.h_sums.data();
        const double* scale = work.scale.data();
        const double* all_counts = work.counts.data();
        double* all_h = work.h.data();
        double* saved_h = work.saved_h.data();
        std::fill(scratch.numerator.begin(), scratch.numerator.end(), 0.0);
        std::fill(scratch.h_sums.begin(), scratch.h_sums.end(), 0.0);
        Block log_lanes = {};
        SweepSums sums;
        for (std::size_t sample = first; sample < last; ++sample) {
            const double* counts = all_counts + sample * padded;
            double* h = all_h + sample * rank;
            if (rescale)
                for (std::size_t k = 0; k < rank; ++k) h[k] = std::max(h[k] * scale[k], factorisation_floor);
            reconstruct(work, h, product);
            if (check) {
                Block logs = {};
                for (std::size_t c = 0; c < padded; c += lanes) {
                    logs += load(counts + c) * logarithm(load(product + c));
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
                if (sample + 1 == last) gather(numerator, h_sums, padded, rank, waiting, h);
            } else {
                divide(counts, product, ratio, padded);
                gather_two(numerator, h_sums, padded, rank, waiting, h - rank, ratio, h);
            }
        }
        sums.log_sum = lane_sum(log_lanes);
        return sums;
    }
};

using Sweep = SweepSums (*)(Working&, Scratch&, std::size_t, std::size_t, bool, bool, bool) noexcept;

SweepSums sweep_baseline(Working& work, Scratch& scratch, std::size_t first, std::size_t last, bool rescale,
                         bool check, bool update) noexcept {
    return Kernel<2>::sweep(work, scratch, first, last, rescale, check, update);
}

#if MUTCONTEXTOR_X86_BUILDS
[[gnu::target("avx2,fma")]] SweepSums sweep_avx2(Working& work, Scratch& scratch, std::size_t first, std::size_t last,
                                                 bool rescale, bool check, bool update) noexcept {
    return Kernel<4>::sweep(work, scratch, first, last, rescale, check, update);
}

[[gnu::target("avx512f,avx512dq,avx512vl,avx2,fma")]] SweepSums sweep_avx512(Working& work, Scratch& scratch,
                                                                           std::size_t first, std::size_t last,
                                                                           bool rescale, bool check,
                                                                           bool update) noexcept {
    return Kernel<8>::sweep(work, scratch, first, last, rescale, check, update);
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

// Rows `first` to `last` of W (transposed) *= numerator / h_sums, each rescaled to sum to 1 (the
// scale kept for H), then floored.
void update_w(Working& work, const double* numerator, const double* h_sums, std::size_t first,
              std::size_t last) noexcept {
    for (std::size_t k = first; k < last; ++k) {
        double* row = work.w.data() + k * work.padded;
        const double* gathered = numerator + k * work.padded;
        const double h_sum = h_sums[k];
        double total = 0;
        for (std::size_t c = 0; c < work.classes; ++c) {
            row[c] *= gathered[c] / h_sum;
            total += row[c];
        }
        for (std::size_t c = 0; c < work.classes; ++c) row[c] = std::max(row[c] / total, factorisation_floor);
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
class Iterations {
public:
    Iterations(Working& work, const FactorisationLimits& limits, Sweep sweep, double constant)
        : work_(work),
          limits_(limits),
          sweep_(sweep),
          constant_(constant),
          parts_(parts_of(work.samples, limits.parts)),
          scratch_(parts_.count, Scratch(work)),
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
            double* row = total_.data() + k * padded;
            std::copy_n(scratch_[0].numerator.data() + k * padded, padded, row);
            total_h_[k] = scratch_[0].h_sums[k];
            for (std::size_t part = 1; part < parts_.count; ++part) {
                const double* gathered = scratch_[part].numerator.data() + k * padded;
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

    Working& work_;
    const FactorisationLimits& limits_;
    Sweep sweep_;
    double constant_;
    Parts parts_;
    std::vector<Scratch> scratch_;
    std::vector<SweepSums> sums_;
    std::vector<double> total_, total_h_;  // the parts' numerators and h_sums added, when there are several
    std::size_t done_ = 0;                  // iterations done before the coming sweep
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
void iterate(Iterations& iterations, unsigned threads) {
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
    Iterations iterations(work, limits, sweep, constant);
    iterate(iterations, limits.threads);
    const FactorisationOutcome outcome = iterations.outcome();
    if (outcome.stopped) return outcome;
    // The state at the last sweep's start: W before its update, H as saved.
    for (std::size_t c = 0; c < classes; ++c)
        for (std::size_t k = 0; k < rank; ++k) w[c * rank + k] = work.w[k * work.padded + c];
    for (std::size_t k = 0; k < rank; ++k)
        for (std::size_t n = 0; n < samples; ++n) h[k * samples + n] = work.saved_h[n * rank + k];
    return outcome;
}

}  // namespace mutcontextor::engine
