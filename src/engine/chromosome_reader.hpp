// The scan's reader of one chromosome file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/errors.hpp"
#include "core/file_descriptor.hpp"
#include "core/platform.hpp"
#include "engine/chunk_reader.hpp"
#include "engine/reference_files.hpp"
#include "engine/vocabulary.hpp"

namespace mutcontextor::engine {

// A chromosome file read in large sequential steps into a buffer that slides forward with the
// scan, which visits positions in ascending order. Measured against a memory map of the whole
// file, it is as fast and holds far fewer resident pages, and a file cut short during a run is
// a read that ends early, not a fault.
class ChromosomeReader {
public:
    // `buffer` is the scanning thread's, kept from chromosome to chromosome so that its pages are
    // faulted in once.
    explicit ChromosomeReader(TextBuffer& buffer) : buffer_(buffer) { buffer_.clear(); }

    std::optional<RunFailure> open(const SiteFile& file) {
        file_ = FileDescriptor(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!file_) return system_failure(errno, file.path);
        struct stat status;
        if (::fstat(file_.get(), &status) != 0) return system_failure(errno, file.path);
        if (!S_ISREG(status.st_mode) || status.st_dev != file.device || status.st_ino != file.inode ||
            static_cast<std::uint64_t>(status.st_size) != file.size || mtime_of(status) != file.mtime_ns)
            return changed(file.path);
        size_ = file.size;
        platform::advise_sequential(file_.get());
        return std::nullopt;
    }

    static RunFailure changed(const std::string& path) {
        return RunFailure{0, path, "it changed while the run was reading the reference"};
    }

    std::uint64_t size() const noexcept { return size_; }

    // Asks for byte `at` to be brought into the cache, when the buffer holds it.
    void prefetch(std::uint64_t at) const noexcept {
        if (at >= start_ && at - start_ < buffer_.size()) __builtin_prefetch(buffer_.data() + (at - start_));
    }

    // Bytes [begin, end) of the file, end <= size(): a pointer to byte `begin`, or null when the
    // file ends early.
    const char* span(std::uint64_t begin, std::uint64_t end) {
        if (begin < start_ || end > start_ + buffer_.size()) {
            const std::uint64_t length = std::min(size_ - begin, std::max(step, end - begin));
            buffer_.resize(static_cast<std::size_t>(length));
            std::size_t got = 0;
            while (got < length) {
                const ssize_t n = ::pread(file_.get(), buffer_.data() + got, length - got,
                                          static_cast<off_t>(begin + got));
                if (n > 0) got += static_cast<std::size_t>(n);
                else if (n < 0 && errno == EINTR) continue;
                else return nullptr;
            }
            start_ = begin;
        }
        return buffer_.data() + (begin - start_);
    }

    // The scan's access to the reference: windows come out of the buffer.
    std::optional<StageFailure> read_reference_window(std::uint64_t position, std::uint64_t half_width,
                                                      std::string& window) {
        const WindowBounds bounds = window_bounds(position, half_width);
        if (bounds.end_overflows || bounds.start > size_ || bounds.length > size_ - bounds.start)
            return StageFailure::bytes_read;
        const char* bytes = span(bounds.start, bounds.start + bounds.length);
        if (bytes == nullptr) return StageFailure::bytes_read;
        window.resize(static_cast<std::size_t>(bounds.length));
        std::memcpy(window.data(), bytes, window.size());
        return std::nullopt;
    }

private:
    static constexpr std::uint64_t step = 4 << 20;
    FileDescriptor file_;
    std::uint64_t size_ = 0;
    std::uint64_t start_ = 0;
    TextBuffer& buffer_;  // bytes [start_, start_ + its size) of the file
};

}  // namespace mutcontextor::engine
