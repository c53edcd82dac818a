// Finding the lines of a feature file that hold a mark: by bytes, over the whole (inflated) text.
#include "engine/feature_lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#if defined(MUTCONTEXTOR_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include "core/file_descriptor.hpp"
#include "core/platform.hpp"
#include "engine/chunk_reader.hpp"

namespace mutcontextor {

namespace {

// Bytes read per step from a plain file.
constexpr std::size_t plain_step = std::size_t{1} << 24;
// Text of at least this much is looked through on several threads, at most this many.
constexpr std::size_t piece_size = std::size_t{1} << 23;
constexpr std::size_t largest_pieces = 8;
// The most a gzip member is let inflate to here (a larger one is left to the caller's reader).
constexpr std::size_t largest_member = std::size_t{16} << 30;

const char* find_mark(const char* from, const char* end, const std::string& mark) noexcept {
    return platform::find_bytes(from, end, mark);
}

// Reads `size` bytes from the start of the file, retrying interrupted and short reads.
bool read_all(int fd, char* data, std::size_t size) noexcept {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Writes zeros over [data, data + size) on several threads: the pages of a buffer that one thread
// is about to fill are then taken from the system side by side, not one fault at a time by it.
void touch_pages(char* data, std::size_t size) {
    const std::size_t pieces = std::clamp<std::size_t>(size / piece_size, 1, largest_pieces);
    if (pieces == 1) return;
    std::vector<std::jthread> threads;  // joined by their destructors
    threads.reserve(pieces);
    for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t begin = k * (size / pieces), end = k + 1 == pieces ? size : (k + 1) * (size / pieces);
        threads.emplace_back([=] { std::memset(data + begin, 0, end - begin); });
    }
}

}  // namespace

bool MarkedLines::closes(std::string_view line) const noexcept {
    if (line.empty() || line[0] == '#') return false;
    const std::size_t first = line.find('\t');
    const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos) return false;
    const std::size_t third = line.find('\t', second + 1);
    if (third == std::string_view::npos) return false;  // too few columns: the caller's reader says so
    const std::string_view type = line.substr(second + 1, third - second - 1);
    return std::find(which_.closing_types.begin(), which_.closing_types.end(), type) != which_.closing_types.end();
}

// Appends the lines of whole-line text [begin, end) that hold one of `marks` (each once) to `out`.
void append_lines_with(const char* begin, const char* end, const std::vector<std::string>& marks,
                       std::string& out) {
    std::vector<const char*> next(marks.size());
    for (std::size_t m = 0; m < marks.size(); ++m) next[m] = find_mark(begin, end, marks[m]);
    while (!next.empty()) {
        const char* const hit = *std::min_element(next.begin(), next.end());
        if (hit == end) break;
        const char* line = hit;
        while (line > begin && line[-1] != '\n') --line;
        const void* feed = std::memchr(hit, '\n', static_cast<std::size_t>(end - hit));
        const char* const stop = feed == nullptr ? end : static_cast<const char*>(feed);
        out.append(line, static_cast<std::size_t>(stop - line));
        out.push_back('\n');
        const char* const after = stop == end ? end : stop + 1;
        for (std::size_t m = 0; m < marks.size(); ++m)
            if (next[m] < after) next[m] = find_mark(after, end, marks[m]);
    }
}

void MarkedLines::add(std::string_view text) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* from = begin;
    if (!closed_) {
        // Line by line until the first line of a closing type: the early marks count before it.
        std::vector<std::string> every(which_.marks);
        every.insert(every.end(), which_.early_marks.begin(), which_.early_marks.end());
        while (from < end && !closed_) {
            const void* feed = std::memchr(from, '\n', static_cast<std::size_t>(end - from));
            const char* const stop = feed == nullptr ? end : static_cast<const char*>(feed) + 1;
            const std::string_view line(from, static_cast<std::size_t>(stop - from));
            if (std::any_of(every.begin(), every.end(), [&](const std::string& mark) {
                    return line.find(mark) != std::string_view::npos;
                })) {
                append_lines_with(from, stop, every, out_);
                closed_ = closes(line.substr(0, line.size() - (line.back() == '\n' ? 1 : 0)));
            }
            from = stop;
        }
    }
    // The rest in pieces of whole lines, side by side on threads (the file is most of its time here).
    const auto size = static_cast<std::size_t>(end - from);
    const std::size_t pieces = std::clamp<std::size_t>(size / piece_size, 1, largest_pieces);
    if (pieces == 1) {
        append_lines_with(from, end, which_.marks, out_);
        return;
    }
    std::vector<const char*> cuts{from};
    for (std::size_t k = 1; k < pieces; ++k) {
        const char* cut = std::max(cuts.back(), from + k * (size / pieces));
        const void* feed = std::memchr(cut, '\n', static_cast<std::size_t>(end - cut));
        cuts.push_back(feed == nullptr ? end : static_cast<const char*>(feed) + 1);
    }
    cuts.push_back(end);
    std::vector<std::string> found(pieces);
    std::vector<std::exception_ptr> failures(pieces);
    {
        std::vector<std::jthread> threads;  // joined by their destructors
        threads.reserve(pieces);
        for (std::size_t k = 0; k < pieces; ++k)
            threads.emplace_back([&, k] {
                try {
                    append_lines_with(cuts[k], cuts[k + 1], which_.marks, found[k]);
                } catch (...) {
                    failures[k] = std::current_exception();
                }
            });
    }
    for (std::size_t k = 0; k < pieces; ++k) {
        if (failures[k]) std::rethrow_exception(failures[k]);
        out_.append(found[k]);
    }
}

std::optional<std::string> marked_lines(const char* path, const LineMarks& which) {
    const auto empty = [](const std::string& mark) { return mark.empty(); };
    if (std::any_of(which.marks.begin(), which.marks.end(), empty) ||
        std::any_of(which.early_marks.begin(), which.early_marks.end(), empty))
        return std::nullopt;
    const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat status;
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const auto size = static_cast<std::size_t>(status.st_size);
    std::string out;
    MarkedLines picked(which, out);
    unsigned char magic[2] = {0, 0};
    const bool compressed = size >= 2 && ::pread(file.get(), magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    if (!compressed) {
        // Whole lines at a time; the piece of a line a step ends in starts the next.
        TextBuffer text;
        std::uint64_t offset = 0;
        while (true) {
            const std::size_t kept = text.size();
            text.resize(kept + plain_step);
            const ssize_t n = ::pread(file.get(), text.data() + kept, plain_step, static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) {
                    text.resize(kept);
                    continue;
                }
                return std::nullopt;
            }
            text.resize(kept + static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
            if (n == 0) {
                picked.add(text);
                return out;
            }
            const std::size_t last_feed = text.rfind('\n');
            if (last_feed == std::string_view::npos) continue;
            picked.add(std::string_view(text).substr(0, last_feed + 1));
            text.erase_front(last_feed + 1);
        }
    }
#if defined(MUTCONTEXTOR_HAVE_LIBDEFLATE)
    TextBuffer raw;
    raw.resize(size);
    if (!read_all(file.get(), raw.data(), size)) return std::nullopt;
    struct Free {
        void operator()(libdeflate_decompressor* decompressor) const noexcept { libdeflate_free_decompressor(decompressor); }
    };
    const std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    // The last member's size, modulo 2^32, closes the file: the first guess of a member's size.
    const std::size_t stated = size < 4 ? 0 : bytes[size - 4] | (std::size_t{bytes[size - 3]} << 8) |
                                                 (std::size_t{bytes[size - 2]} << 16) |
                                                 (std::size_t{bytes[size - 1]} << 24);
    // The piece of a line that a member ends in (BGZF blocks cut lines anywhere) starts the next one's text.
    TextBuffer text;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t kept = text.size();
        std::size_t capacity = std::max<std::size_t>({stated, 4 * (size - at), 1 << 16});
        std::size_t used = 0, written = 0;
        bool touched = at != 0;
        while (true) {
            text.resize(kept + capacity);
            // A file of one member says its size at its end: that many bytes' pages are taken on
            // several threads before the first member is inflated into them, one thread alone.
            if (!touched) touch_pages(text.data(), std::min(capacity, stated));
            touched = true;
            const libdeflate_result result = libdeflate_gzip_decompress_ex(
                decompressor.get(), raw.data() + at, size - at, text.data() + kept, capacity, &used, &written);
            if (result == LIBDEFLATE_SUCCESS) break;
            if (result != LIBDEFLATE_INSUFFICIENT_SPACE || capacity >= largest_member) return std::nullopt;
            capacity = std::min(2 * capacity, largest_member);
        }
        text.resize(kept + written);
        at += used;
        const std::size_t last_feed = text.rfind('\n');
        if (last_feed == std::string_view::npos) continue;
        picked.add(std::string_view(text).substr(0, last_feed + 1));
        text.erase_front(last_feed + 1);
    }
    picked.add(text);
    return out;
#else
    return std::nullopt;
#endif
}

}  // namespace mutcontextor
