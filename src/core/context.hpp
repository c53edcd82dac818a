// Window orientation and flank cut, and the annotation scan that turns every mutation record into
// its output row.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/label_cache.hpp"
#include "core/records.hpp"
#include "core/reference.hpp"
#include "core/site_index.hpp"
#include "core/strand.hpp"

namespace mutcontextor {

// Reverse complements the window in place when the substitution was flipped.
void orient_window(std::span<char> window, bool flipped) noexcept;

// Cuts the oriented window around the variant's own base, which goes into neither flank. For a
// full window the variant stands at the middle index, window.size() / 2.
Flanks split_flanks(std::string_view window, std::size_t variant_index) noexcept;

// Index of the variant's base in a window of `length` bytes starting at `start`, after
// orientation.
std::size_t variant_index_in_window(std::uint64_t position, std::uint64_t start, std::size_t length,
                                    bool flipped) noexcept;

// A scan's window buffer and half-width, reused from record to record.
struct WindowScratch {
    std::uint64_t half_width;
    std::string window;
};

// Reads the window of the variant at the 0-based `position` through `access`, decodes and orients
// it and cuts its flanks, which are views into the scratch window. `access` is the scan's way to
// the reference: anything with read_reference_window(position, half_width, window) -> failure.
template <class Access>
std::optional<StageFailure> window_flanks(Access& access, std::uint64_t position, bool flipped,
                                          WindowScratch& scratch, Flanks& flanks) {
    std::string& window = scratch.window;
    if (auto failure = access.read_reference_window(position, scratch.half_width, window)) return failure;
    decode_window(window);
    orient_window(window, flipped);
    const std::uint64_t start = window_bounds(position, scratch.half_width).start;
    flanks = split_flanks(window, variant_index_in_window(position, start, window.size(), flipped));
    return std::nullopt;
}

// The per-record access: every window opens, reads and closes its chromosome's file.
struct ChromosomeWindows {
    ChromosomeFiles& files;
    std::string_view chromosome;

    std::optional<StageFailure> read_reference_window(std::uint64_t position, std::uint64_t half_width,
                                                      std::string& window) {
        return files.read_reference_window(chromosome, position, half_width, window);
    }
};

// Replaces every record of the list by its output row: the record's `text` becomes the id of its
// context label. Writes the progress line on `progress_fd`. Returns the first stage failure.
std::optional<StageFailure> annotate_records(RecordList& list, const SiteIndex& index,
                                             std::string_view ref_genome_path, std::uint64_t context,
                                             int progress_fd = 1);

}  // namespace mutcontextor
