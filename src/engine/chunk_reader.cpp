// Reading variant files in pieces of whole lines: plain and BGZF byte ranges, and streams.
#include "engine/chunk_reader.hpp"

#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#if defined(MUTCONTEXTOR_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace mutcontextor {

namespace {

constexpr std::size_t read_step = 1 << 20;

// Reads up to `size` bytes at `offset`, retrying interrupted and short reads; fewer only at the
// end of the file.
std::optional<ReadFailure> pread_fully(int fd, char* data, std::size_t size, std::uint64_t offset, std::size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(offset + got));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return ReadFailure{errno, {}};
    }
    return std::nullopt;
}

// Appends bytes [offset, offset + size) of the file to `text`; returns how many arrived.
std::optional<ReadFailure> append_bytes(int fd, std::uint64_t offset, std::size_t size, TextBuffer& text,
                                        std::size_t& got) {
    const std::size_t old_size = text.size();
    text.resize(old_size + size);
    auto failure = pread_fully(fd, text.data() + old_size, size, offset, got);
    text.resize(old_size + got);
    return failure;
}

// Keeps the owned lines of `text`, whose byte 0 is the range's start and byte `end_at` the
// range's end: drops everything through the first line feed when the range does not start the
// file, and everything after the first line feed at or after `end_at`.
void keep_owned_lines(TextBuffer& text, bool starts_file, std::size_t end_at) {
    if (end_at < text.size()) {
        const std::size_t feed = text.find('\n', end_at);
        if (feed != std::string::npos) text.resize(feed + 1);
    }
    if (!starts_file) {
        const std::size_t feed = text.find('\n');
        // A feed at or after end_at belongs to the line holding byte end_at, which the range
        // before this one reads: then this range owns nothing.
        if (feed == std::string::npos || feed >= end_at) {
            text.clear();
            return;
        }
        text.erase_front(feed + 1);
    }
}

// The length of the BGZF block whose header is at the start of `bytes`, or 0.
std::size_t bgzf_block_size(std::string_view bytes) noexcept {
    if (bytes.size() < 18) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (b[0] != 0x1f || b[1] != 0x8b || b[2] != 8 || (b[3] & 4) == 0) return 0;
    const std::size_t extra_length = b[10] | (std::size_t{b[11]} << 8);
    std::size_t at = 12;
    const std::size_t extra_end = std::min<std::size_t>(bytes.size(), 12 + extra_length);
    while (at + 4 <= extra_end) {
        const std::size_t length = b[at + 2] | (std::size_t{b[at + 3]} << 8);
        if (b[at] == 'B' && b[at + 1] == 'C' && length == 2 && at + 6 <= extra_end)
            return (b[at + 4] | (std::size_t{b[at + 5]} << 8)) + 1;
        at += 4 + length;
    }
    return 0;
}


// A zlib inflate state for a stream of gzip members, ended by the destructor.
class Inflater {
public:
    Inflater() {
        std::memset(&stream_, 0, sizeof stream_);
        if (::inflateInit2(&stream_, 15 + 16) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { ::inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates all it can of `size` bytes at `data` into `text`, member after member; `consumed`
    // is how many it took. What is left waits for more input.
    std::optional<ReadFailure> inflate(const char* data, std::size_t size, TextBuffer& text,
                                       std::size_t& consumed) {
        consumed = 0;
        for (;;) {
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + consumed));
            stream_.avail_in = static_cast<uInt>(size - consumed);
            const std::size_t old_size = text.size();
            text.resize(old_size + 256 * 1024);
            stream_.next_out = reinterpret_cast<Bytef*>(text.data() + old_size);
            stream_.avail_out = 256 * 1024;
            const int status = ::inflate(&stream_, Z_NO_FLUSH);
            text.resize(text.size() - stream_.avail_out);
            consumed = size - stream_.avail_in;
            if (status == Z_STREAM_END) {
                // Another gzip member may follow, as in BGZF.
                ::inflateReset(&stream_);
                if (consumed < size) continue;
                return std::nullopt;
            }
            if (status != Z_OK && status != Z_BUF_ERROR)
                return ReadFailure{0, std::string("the compressed data is damaged (") +
                                          (stream_.msg != nullptr ? stream_.msg : "inflate failed") + ")"};
            // A full output buffer may leave more output behind; otherwise more input is needed.
            if (stream_.avail_out == 0) continue;
            return std::nullopt;
        }
    }

    // True while a member has begun and not ended.
    bool inside_member() const noexcept { return stream_.total_in != 0; }

private:
    z_stream stream_;
};

constexpr const char* truncated = "the compressed data ends in the middle of a block";

// Inflates whole BGZF blocks: with libdeflate where the build found it, which inflates a block
// in one call about twice as fast as zlib, else with zlib.
class BlockInflater {
public:
    std::optional<ReadFailure> inflate(const std::string& block, TextBuffer& text) {
#if defined(MUTCONTEXTOR_HAVE_LIBDEFLATE)
        // The last four bytes of a gzip member are the size of its data, modulo 2^32; a BGZF block
        // holds at most 64 KiB.
        // A gzip member has at least its 18-byte header and 8-byte trailer.
        if (block.size() < 26) return ReadFailure{0, "the compressed data is damaged (a block is too short)"};
        const auto* tail = reinterpret_cast<const unsigned char*>(block.data() + block.size() - 4);
        const std::size_t size = tail[0] | (std::size_t{tail[1]} << 8) | (std::size_t{tail[2]} << 16) |
                                 (std::size_t{tail[3]} << 24);
        if (size > 65536) return ReadFailure{0, "the compressed data is damaged (a block says it holds more than 64 KiB)"};
        const std::size_t old_size = text.size();
        text.resize(old_size + size);
        std::size_t used = 0, written = 0;
        const libdeflate_result result = libdeflate_gzip_decompress_ex(
            decompressor_.get(), block.data(), block.size(), text.data() + old_size, size, &used, &written);
        if (result != LIBDEFLATE_SUCCESS || written != size)
            return ReadFailure{0, "the compressed data is damaged (a block does not inflate)"};
        // zlib would read the bytes after the member as the start of another, and fail on them.
        if (used != block.size())
            return ReadFailure{0, "the compressed data is damaged (a block holds bytes after its gzip member)"};
        return std::nullopt;
#else
        std::size_t used = 0;
        if (auto failure = inflater_.inflate(block.data(), block.size(), text, used)) return failure;
        if (inflater_.inside_member() || used != block.size()) return ReadFailure{0, truncated};
        return std::nullopt;
#endif
    }

private:
#if defined(MUTCONTEXTOR_HAVE_LIBDEFLATE)
    struct Free {
        void operator()(libdeflate_decompressor* decompressor) const noexcept { libdeflate_free_decompressor(decompressor); }
    };
    std::unique_ptr<libdeflate_decompressor, Free> decompressor_{[] {
        libdeflate_decompressor* made = libdeflate_alloc_decompressor();
        if (made == nullptr) throw std::bad_alloc();
        return made;
    }()};
#else
    Inflater inflater_;
#endif
};

}  // namespace

bool is_bgzf_header(std::string_view bytes) noexcept { return bgzf_block_size(bytes) != 0; }

std::vector<ChunkRange> plan_plain_ranges(std::uint64_t begin, std::uint64_t end, std::uint64_t file_size,
                                          std::uint64_t target) {
    end = std::min(end, file_size);
    std::vector<ChunkRange> ranges;
    if (begin >= end) {
        ranges.push_back({begin, std::max(begin, end)});
        return ranges;
    }
    target = std::max<std::uint64_t>(target, 1);
    for (std::uint64_t at = begin; at < end; at += target) ranges.push_back({at, std::min(end, at + target)});
    return ranges;
}

std::optional<ReadFailure> plan_bgzf_ranges(int fd, std::uint64_t begin, std::uint64_t end, std::uint64_t file_size,
                                            std::uint64_t target, std::vector<ChunkRange>& ranges) {
    end = std::min(end, file_size);
    std::string header(64, '\0');
    std::uint64_t at = begin;
    std::uint64_t range_start = begin;
    while (at < end) {
        std::size_t got = 0;
        if (auto failure = pread_fully(fd, header.data(), header.size(), at, got)) return failure;
        const std::size_t size = bgzf_block_size(std::string_view(header.data(), got));
        if (size == 0) return ReadFailure{0, "a block of the file is not BGZF (bgzip) compressed"};
        at += size;
        if (at - range_start >= target) {
            ranges.push_back({range_start, at});
            range_start = at;
        }
    }
    if (range_start < end || ranges.empty()) ranges.push_back({range_start, std::max(range_start, end)});
    return std::nullopt;
}

std::optional<ReadFailure> read_plain_range(int fd, ChunkRange range, std::uint64_t file_size, TextBuffer& text) {
    text.clear();
    const std::uint64_t end = std::min(range.end, file_size);
    if (range.begin >= end && range.begin > 0) return std::nullopt;
    // Room for the range and one step past it, so reading on does not move what was read.
    if (end > range.begin) text.reserve(static_cast<std::size_t>(end - range.begin) + read_step);
    std::size_t got = 0;
    if (end > range.begin)
        if (auto failure = append_bytes(fd, range.begin, static_cast<std::size_t>(end - range.begin), text, got))
            return failure;
    const std::size_t end_at = text.size();
    // Read on to the end of the line that holds byte `end`.
    std::uint64_t offset = range.begin + text.size();
    while (offset < file_size) {
        const std::size_t searched = text.size();
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(read_step, file_size - offset));
        if (auto failure = append_bytes(fd, offset, step, text, got)) return failure;
        if (got == 0 || text.find('\n', searched) != std::string::npos) break;
        offset += got;
    }
    keep_owned_lines(text, range.begin == 0, end_at);
    return std::nullopt;
}

std::optional<ReadFailure> read_bgzf_range(int fd, ChunkRange range, std::uint64_t file_size, TextBuffer& text) {
    text.clear();
    BlockInflater inflater;
    std::string compressed;
    const std::uint64_t end = std::min(range.end, file_size);
    std::uint64_t offset = range.begin;
    std::size_t end_at = std::string::npos;  // the decompressed offset of `end`, once reached
    std::size_t searched = 0;
    while (offset < file_size) {
        if (offset >= end && end_at == std::string::npos) {
            end_at = text.size();
            searched = end_at;
        }
        // Past the range's end, read only until the line that holds byte `end` is complete.
        if (end_at != std::string::npos && text.find('\n', searched) != std::string::npos) break;
        searched = std::max(searched, text.size());
        std::size_t got = 0;
        compressed.resize(18);
        if (auto failure = pread_fully(fd, compressed.data(), 18, offset, got)) return failure;
        const std::size_t block = bgzf_block_size(std::string_view(compressed.data(), got));
        if (block == 0) return ReadFailure{0, "a block of the file is not BGZF (bgzip) compressed"};
        compressed.resize(block);
        if (auto failure = pread_fully(fd, compressed.data(), block, offset, got)) return failure;
        if (got < block) return ReadFailure{0, truncated};
        if (auto failure = inflater.inflate(compressed, text)) return failure;
        offset += block;
    }
    if (end_at == std::string::npos) end_at = text.size();
    keep_owned_lines(text, range.begin == 0, end_at);
    return std::nullopt;
}

std::optional<ReadFailure> read_stream(int fd, std::string_view prefix, Compression compression, std::size_t piece,
                                       const std::atomic<bool>& cancelled,
                                       const std::function<void(TextBuffer&)>& deliver,
                                       std::atomic<std::uint64_t>& bytes_read) {
    std::optional<Inflater> inflater;
    if (compression != Compression::plain) inflater.emplace();
    std::string raw;      // compressed bytes not yet inflated
    TextBuffer text;      // text not yet delivered
    TextBuffer pending;   // the whole lines handed to `deliver`
    std::vector<char> buffer(read_step);
    bool prefix_done = prefix.empty();
    bool at_end = false;

    auto hand_over = [&](bool final) {
        const std::size_t last_feed = text.rfind('\n');
        if (final) {
            pending.swap(text);
            text.clear();
        } else {
            if (last_feed == std::string::npos) return;
            // The whole lines go as they are; only the unfinished last one is copied back.
            pending.swap(text);
            text.clear();
            text.append(std::string_view(pending).substr(last_feed + 1));
            pending.resize(last_feed + 1);
        }
        if (!pending.empty()) deliver(pending);
        pending.clear();
    };

    while (!at_end) {
        std::string_view incoming;
        if (!prefix_done) {
            incoming = prefix;
            prefix_done = true;
        } else {
            // A pipe may stay silent for long: wait in short steps so that a cancel is seen.
            for (;;) {
                if (cancelled.load(std::memory_order_relaxed)) return ReadFailure{EINTR, {}};
                pollfd waiting{fd, POLLIN, 0};
                const int ready = ::poll(&waiting, 1, 100);
                if (ready > 0 || (ready < 0 && errno != EINTR)) break;
            }
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return ReadFailure{errno, {}};
            }
            if (n == 0) at_end = true;
            incoming = std::string_view(buffer.data(), static_cast<std::size_t>(n));
            bytes_read.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        }
        if (!inflater) {
            text.append(incoming);
        } else {
            raw.append(incoming);
            std::size_t consumed = 0;
            if (auto failure = inflater->inflate(raw.data(), raw.size(), text, consumed)) return failure;
            raw.erase(0, consumed);
            if (at_end && (!raw.empty() || inflater->inside_member())) return ReadFailure{0, truncated};
        }
        if (text.size() >= piece) hand_over(false);
    }
    hand_over(true);
    return std::nullopt;
}

}  // namespace mutcontextor
