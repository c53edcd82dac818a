// The progress line of the annotation scan, written straight to a file descriptor (standard
// output), bypassing any buffering of the interpreter's sys.stdout.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <cstdint>

namespace mutcontextor {

class ProgressLine {
public:
    explicit ProgressLine(std::uint64_t total, int fd = 1) noexcept : total_(total), fd_(fd) {}

    // Counts one record and writes the line at every thousandth record and at the last.
    // Throws InternalError when the write fails.
    void report_progress();

    // Ends the line with a line feed. Throws InternalError when the write fails.
    void finish_progress();

    std::uint64_t done() const noexcept { return done_; }

private:
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    int fd_;
};

// The rounded percentage of done over total: the double quotient times 100, halves away from zero.
std::uint64_t progress_percent(std::uint64_t done, std::uint64_t total) noexcept;

}  // namespace mutcontextor
