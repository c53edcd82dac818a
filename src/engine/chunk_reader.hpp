// Reading variant files in pieces of whole lines: byte ranges of plain and BGZF files, which can
// be read independently and in parallel, and streams (gzip, pipes, standard input), read from
// start to end.
//
// A range [begin, end) of a file owns the lines that start at an offset s with begin < s <= end,
// and the line at offset 0 when begin is 0. So a range skips through the first line feed at or
// after its start, and reads on past its end to finish the line that holds byte `end`. Ranges
// cut anywhere, side by side, own every line exactly once. For BGZF files the offsets are those
// of block starts in the compressed file and the rule applies to the decompressed text.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/page_allocator.hpp"

namespace mutcontextor {

enum class Compression : std::uint8_t { plain, gzip, bgzip };

// The text of a piece of a file: megabytes at a time, so its memory is pages of its own that go
// back to the system when it is freed. It keeps its storage when it shrinks, for the next piece,
// and leaves the bytes it grows by as they are, for the read or the decompression that fills them:
// clearing them first cost as much as the read.
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const char* text) { append(text); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    char* data() noexcept { return bytes_.data(); }
    const char* data() const noexcept { return bytes_.data(); }
    char back() const noexcept { return bytes_[size_ - 1]; }
    operator std::string_view() const noexcept { return {bytes_.data(), size_}; }

    void clear() noexcept { size_ = 0; }
    void reserve(std::size_t capacity) {
        if (capacity > bytes_.size()) bytes_.resize(capacity);
    }
    // Grows or shrinks to `size` bytes; new bytes are not set.
    void resize(std::size_t size) {
        if (size > bytes_.size()) bytes_.resize(std::max(size, 2 * bytes_.size()));
        size_ = size;
    }
    void append(std::string_view text) {
        const std::size_t old_size = size_;
        resize(old_size + text.size());
        if (!text.empty()) std::memcpy(bytes_.data() + old_size, text.data(), text.size());
    }
    // Drops the first `count` bytes.
    void erase_front(std::size_t count) noexcept {
        std::memmove(bytes_.data(), bytes_.data() + count, size_ - count);
        size_ -= count;
    }
    void swap(TextBuffer& other) noexcept {
        bytes_.swap(other.bytes_);
        std::swap(size_, other.size_);
    }

    std::size_t find(char c, std::size_t from = 0) const noexcept { return std::string_view(*this).find(c, from); }
    std::size_t rfind(char c) const noexcept { return std::string_view(*this).rfind(c); }

private:
    std::vector<char, FillLaterAllocator<char>> bytes_;  // all of its storage; the text is the first size_
    std::size_t size_ = 0;
};

// Why reading a variant file failed: the system's error number, or a broken compressed stream.
struct ReadFailure {
    int error_number;         // 0 when the data, not the system, is at fault
    std::string description;  // for a data fault: what is wrong with it
};

// One piece of work: a byte range of a file, or a whole stream.
struct ChunkRange {
    std::uint64_t begin;
    std::uint64_t end;  // UINT64_MAX: to the end of the file
};

// Cuts [begin, end) of a plain regular file into ranges of about `target` bytes.
std::vector<ChunkRange> plan_plain_ranges(std::uint64_t begin, std::uint64_t end, std::uint64_t file_size,
                                          std::uint64_t target);

// The start offsets of the BGZF blocks in [begin, end) of an open file, grouped into ranges of
// about `target` compressed bytes; a failure when a block header is not BGZF.
std::optional<ReadFailure> plan_bgzf_ranges(int fd, std::uint64_t begin, std::uint64_t end, std::uint64_t file_size,
                                            std::uint64_t target, std::vector<ChunkRange>& ranges);

// Reads the lines a range owns into `text` (whole lines, each ended by a line feed, except
// perhaps the last line of the file).
std::optional<ReadFailure> read_plain_range(int fd, ChunkRange range, std::uint64_t file_size, TextBuffer& text);
std::optional<ReadFailure> read_bgzf_range(int fd, ChunkRange range, std::uint64_t file_size, TextBuffer& text);

// True when the first bytes are a BGZF block header (gzip with the BC extra subfield).
bool is_bgzf_header(std::string_view bytes) noexcept;

// Reads a stream from its start: `prefix` first (bytes already taken from the descriptor), then
// the descriptor to its end, decompressing gzip (any number of members, BGZF included).
// `deliver` gets pieces of whole lines of about `piece` bytes, in order; the last piece may end
// without a line feed. `cancelled` is polled while a pipe has no data.
std::optional<ReadFailure> read_stream(int fd, std::string_view prefix, Compression compression, std::size_t piece,
                                       const std::atomic<bool>& cancelled,
                                       const std::function<void(TextBuffer&)>& deliver,
                                       std::atomic<std::uint64_t>& bytes_read);

// Calls `visit` for every line of whole-line text, without its line end ("\n" or "\r\n"). A last
// line without a line feed is taken as it stands, a carriage return at its end included, as the
// module's line reader takes it.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t feed = text.find('\n', begin);
        const std::size_t stop = feed == std::string_view::npos ? text.size() : feed;
        std::size_t line_end = stop;
        if (feed != std::string_view::npos && line_end > begin && text[line_end - 1] == '\r') --line_end;
        visit(std::string_view(text.data() + begin, line_end - begin));
        begin = stop + 1;
    }
}

}  // namespace mutcontextor
