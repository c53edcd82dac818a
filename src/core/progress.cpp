// The progress line: "\rProcessed: P% (done/total)", then one closing line feed.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#include "core/progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace mutcontextor {

namespace {

// Writes every byte, retrying interrupted and partial writes; each call is one flush.
void write_all(int fd, std::string_view text, std::source_location where = std::source_location::current()) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written >= 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR) continue;
        throw InternalError(std::string("failed to write the progress line to standard output: ") +
                                std::strerror(errno),
                            where);
    }
}

char* append(char* out, std::string_view text) noexcept {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace

std::uint64_t progress_percent(std::uint64_t done, std::uint64_t total) noexcept {
    const double scaled = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    // Rounds half away from zero, as std::round does, without a library call per record: for a
    // non-negative value below 2^52 the fraction scaled - whole is exact.
    const auto whole = static_cast<std::uint64_t>(scaled);
    return scaled - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}

void ProgressLine::report_progress() {
    ++done_;
    if (done_ % 1000 != 0 && done_ != total_) return;
    const std::uint64_t percent = progress_percent(done_, total_);

    // "\rProcessed: " + three numbers of at most 20 digits + punctuation fits easily.
    char line[128];
    char* out = append(line, "\rProcessed: ");
    out = std::to_chars(out, line + sizeof line, percent).ptr;
    out = append(out, "% (");
    out = std::to_chars(out, line + sizeof line, done_).ptr;
    out = append(out, "/");
    out = std::to_chars(out, line + sizeof line, total_).ptr;
    out = append(out, ")");
    write_all(fd_, std::string_view(line, static_cast<std::size_t>(out - line)));
}

void ProgressLine::finish_progress() { write_all(fd_, "\n"); }

}  // namespace mutcontextor
