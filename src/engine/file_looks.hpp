// Many files looked up at once, and the first bytes of the regular ones read, on a few threads:
// planning a cohort of thousands of small files spent most of its time in these system calls,
// one file after another.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace mutcontextor::engine {

// What one path gave.
struct FileLook {
    enum class Outcome : unsigned char {
        looked_up,  // `stat` fields hold the path's status (a look-up without reading)
        read,       // a regular file: its status is that of the descriptor its head was read from
        left,       // not read here (not a regular file, or no path): the caller opens it itself
        failed,     // `error` is the errno of the call that failed
    };
    Outcome outcome = Outcome::left;
    bool ended = false;  // read: a second read found the end of the file right after the head
    int error = 0;
    std::uint64_t device = 0, inode = 0;
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_seconds = 0, ctime_seconds = 0;
    std::int32_t mtime_nanoseconds = 0, ctime_nanoseconds = 0;
    std::size_t head_size = 0;  // read: bytes of the head, at `head_limit * index` of the heads
};

// Looks up each of `count` paths (null: left). With `head_limit` 0 every path is only looked up
// (stat, following links). Otherwise a path that the look-up finds to be a regular file is opened,
// its descriptor's status taken and up to `head_limit` bytes read by one read, into
// `heads + head_limit * index`; nothing else is opened, since opening a FIFO could block, or end
// its writer or take what it wrote. `threads` is the most threads to use; few paths take fewer.
void look_up_files(const char* const* paths, std::size_t count, std::size_t head_limit, unsigned threads,
                   FileLook* looks, char* heads) noexcept;

}  // namespace mutcontextor::engine
