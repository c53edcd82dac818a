#include "engine/file_looks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "core/file_descriptor.hpp"

namespace mutcontextor::engine {

namespace {

// Paths a thread takes at a time, and the fewest paths worth a thread of their own (starting one
// costs about as much as a few dozen look-ups).
constexpr std::size_t paths_per_take = 16;
constexpr std::size_t paths_per_thread = 64;

void keep_status(const struct stat& status, FileLook& look) noexcept {
    look.device = static_cast<std::uint64_t>(status.st_dev);
    look.inode = static_cast<std::uint64_t>(status.st_ino);
    look.mode = static_cast<std::uint32_t>(status.st_mode);
    look.size = static_cast<std::int64_t>(status.st_size);
#if defined(__APPLE__)
    look.mtime_seconds = status.st_mtimespec.tv_sec;
    look.mtime_nanoseconds = static_cast<std::int32_t>(status.st_mtimespec.tv_nsec);
    look.ctime_seconds = status.st_ctimespec.tv_sec;
    look.ctime_nanoseconds = static_cast<std::int32_t>(status.st_ctimespec.tv_nsec);
#else
    look.mtime_seconds = status.st_mtim.tv_sec;
    look.mtime_nanoseconds = static_cast<std::int32_t>(status.st_mtim.tv_nsec);
    look.ctime_seconds = status.st_ctim.tv_sec;
    look.ctime_nanoseconds = static_cast<std::int32_t>(status.st_ctim.tv_nsec);
#endif
}

FileLook failed(int error) noexcept {
    FileLook look;
    look.outcome = FileLook::Outcome::failed;
    look.error = error;
    return look;
}

ssize_t read_once(int fd, char* into, std::size_t size) noexcept {
    ssize_t got;
    do got = ::read(fd, into, size);
    while (got < 0 && errno == EINTR);
    return got;
}

FileLook look_up(const char* path, std::size_t head_limit, char* head) noexcept {
    FileLook look;
    if (path == nullptr) return look;
    struct stat status;
    if (::stat(path, &status) != 0) return failed(errno);
    if (head_limit == 0) {
        look.outcome = FileLook::Outcome::looked_up;
        keep_status(status, look);
        return look;
    }
    if (!S_ISREG(status.st_mode)) return look;
    // Non-blocking, in case the path is a FIFO by now: its open would wait for a writer. A
    // regular file reads the same either way.
    int opened;
    do opened = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) {
        // A file under a lease would make a blocking open wait: the caller's open does that.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return look;
        return failed(errno);
    }
    const FileDescriptor fd(opened);
    if (::fstat(fd.get(), &status) != 0) return failed(errno);
    if (!S_ISREG(status.st_mode)) return look;  // replaced since its look-up: nothing was read
    const ssize_t got = read_once(fd.get(), head, head_limit);
    if (got < 0) return failed(errno);
    look.outcome = FileLook::Outcome::read;
    keep_status(status, look);
    look.head_size = static_cast<std::size_t>(got);
    if (got > 0 && static_cast<std::size_t>(got) < head_limit && status.st_size <= got) {
        // The head is the whole file by its size: one more read says it has ended, as the
        // caller's next read would (a file that grew in between is read again by the caller).
        char byte;
        look.ended = read_once(fd.get(), &byte, 1) == 0;
    }
    return look;
}

}  // namespace

void look_up_files(const char* const* paths, std::size_t count, std::size_t head_limit, unsigned threads,
                   FileLook* looks, char* heads) noexcept {
    std::atomic<std::size_t> next{0};
    auto work = [&]() noexcept {
        for (;;) {
            const std::size_t first = next.fetch_add(paths_per_take, std::memory_order_relaxed);
            if (first >= count) return;
            const std::size_t last = std::min(count, first + paths_per_take);
            for (std::size_t i = first; i < last; ++i)
                looks[i] = look_up(paths[i], head_limit, head_limit == 0 ? nullptr : heads + head_limit * i);
        }
    };
    const std::size_t wanted = std::max<std::size_t>(1, count / paths_per_thread);
    const auto used = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), wanted));
    std::vector<std::thread> others;
    try {
        others.reserve(used - 1);
        for (unsigned i = 1; i < used; ++i) others.emplace_back(work);
    } catch (...) {
        // No memory or no thread for more: the threads there are, with this one, do the work.
    }
    work();
    for (std::thread& thread : others) thread.join();
}

}  // namespace mutcontextor::engine
