// The strand a variant lies on, transcriptional or replicative: disjoint segments of one code per
// chromosome, made by the toolkit from genes or replication regions, and the sweep that gives
// each variant of a chromosome, visited in position order, its state in constant time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <unordered_map>
#include <vector>

namespace mutcontextor::engine {

// The states of a variant, in the order of a stranded catalogue's rows: T or L, U or R (which of
// the two follows from its segment's code and whether its reference base was a purine), B (genes
// on both strands, several regions) and N (none).
enum class StrandState : std::uint8_t { first, second, both, none };
inline constexpr std::uint8_t segment_both = 2;

// Segments of one chromosome, 0-based and half-open [start, end), sorted and disjoint. A code 0
// or 1 segment gives a variant whose reference base is a pyrimidine the state `code`, and one
// whose reference base is a purine the other state; code 2 gives `both`.
struct StrandSegments {
    std::vector<std::uint64_t> starts, ends;
    std::vector<std::uint8_t> codes;
};

struct StrandRequest {
    bool enabled = false;
    std::uint8_t rows = 2;  // states per class in the catalogue: 2 (first, second) or 4 (with both, none)
    std::unordered_map<std::string, StrandSegments> chromosomes;  // by the reference's chromosome name
    // When valid, `rows` and `chromosomes` are filled by another thread, which then makes it
    // ready (`enabled` is set before the run): the genes are read while the variant files are,
    // and a site scanned before they are keeps its variants to be placed on the strand at the end.
    std::shared_future<void> ready;
};

// States counted per class while a run scans: every one, so that a site can be scanned before the
// strand's rows (2 or 4) are known; a catalogue of 2 rows per class keeps the first two at its end.
inline constexpr std::uint8_t counted_states = 4;

// Whether the strand's segments can be read now: given whole, or read by another thread by now.
inline bool strand_ready_now(const StrandRequest& strand) {
    return !strand.ready.valid() || strand.ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Waits until the strand request is ready, looking at `cancelled` every 50 ms; false when cancelled.
template <class Flag>
bool wait_for_strand(const StrandRequest& strand, const Flag& cancelled) {
    if (!strand.ready.valid()) return true;
    while (strand.ready.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (cancelled.load()) return false;
    return true;
}

// Positions must come in non-decreasing order.
class StrandSweep {
public:
    explicit StrandSweep(const StrandSegments* segments) : segments_(segments) {}

    StrandState state(std::uint64_t position, bool purine) {
        if (segments_ == nullptr) return StrandState::none;
        const std::size_t count = segments_->starts.size();
        while (next_ < count && segments_->ends[next_] <= position) ++next_;
        if (next_ == count || segments_->starts[next_] > position) return StrandState::none;
        const std::uint8_t code = segments_->codes[next_];
        if (code == segment_both) return StrandState::both;
        return static_cast<StrandState>(code ^ (purine ? 1 : 0));
    }

private:
    const StrandSegments* segments_;
    std::size_t next_ = 0;
};

}  // namespace mutcontextor::engine
