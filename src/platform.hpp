// The few operating-system features that POSIX leaves out, each behind a POSIX fallback chosen at
// build time. Building with MUTCONTEXTOR_POSIX_ONLY defined forces every fallback, so that a build
// on Linux shows that the code needs nothing beyond POSIX.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>

namespace mutcontextor::platform {

// Flags to open a directory only to open files relative to it: O_PATH (Linux) needs no read
// permission, as opening a file by its full path needs none; O_SEARCH is the POSIX spelling of
// the same idea; a plain read-only open of the directory works everywhere else.
#if defined(O_PATH) && !defined(MUTCONTEXTOR_POSIX_ONLY)
inline constexpr int directory_open_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
inline constexpr int directory_open_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
inline constexpr int directory_open_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Tells the system how a mapping will be read; a hint only, so a system without the call loses
// nothing but speed.
inline void advise_sequential(void* address, std::size_t length) noexcept {
#if defined(POSIX_MADV_SEQUENTIAL)
    ::posix_madvise(address, length, POSIX_MADV_SEQUENTIAL);
#else
    (void)address;
    (void)length;
#endif
}

// Hands back the pages of a mapping that the scan has passed, so that the resident memory of a
// long chromosome stays bounded. Linux's MADV_DONTNEED drops them at once; POSIX only offers the
// weaker hint.
inline void release_pages(void* address, std::size_t length) noexcept {
#if defined(MADV_DONTNEED) && !defined(MUTCONTEXTOR_POSIX_ONLY)
    ::madvise(address, length, MADV_DONTNEED);
#elif defined(POSIX_MADV_DONTNEED)
    ::posix_madvise(address, length, POSIX_MADV_DONTNEED);
#else
    (void)address;
    (void)length;
#endif
}

}  // namespace mutcontextor::platform
