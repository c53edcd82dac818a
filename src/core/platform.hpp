// The few operating-system features that POSIX leaves out, each behind a POSIX fallback chosen at
// build time. Building with MUTCONTEXTOR_POSIX_ONLY defined forces every fallback, so that a build
// on Linux shows that the code needs nothing beyond POSIX.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <string_view>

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

// Tells the system that a file will be read front to back; a hint only, so a system without
// posix_fadvise (macOS) loses nothing but read-ahead.
inline void advise_sequential(int fd) noexcept {
#if defined(POSIX_FADV_SEQUENTIAL) && !defined(MUTCONTEXTOR_POSIX_ONLY)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
    (void)fd;
#endif
}

// Large buffers are taken from the system as pages of their own, so that freeing one hands its
// memory back at once instead of leaving it in the allocator's heap. Where anonymous mappings do
// not exist, large buffers come from the ordinary allocator.
#if defined(MAP_ANONYMOUS)
inline constexpr bool maps_pages = true;
inline constexpr int anonymous_flag = MAP_ANONYMOUS;
#elif defined(MAP_ANON)
inline constexpr bool maps_pages = true;
inline constexpr int anonymous_flag = MAP_ANON;
#else
inline constexpr bool maps_pages = false;
inline constexpr int anonymous_flag = 0;
#endif

inline void* map_pages(std::size_t bytes) noexcept {
    if constexpr (maps_pages) {
        void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | anonymous_flag, -1, 0);
        return pages == MAP_FAILED ? nullptr : pages;
    }
    return nullptr;
}

inline void unmap_pages(void* pages, std::size_t bytes) noexcept {
    if constexpr (maps_pages) ::munmap(pages, bytes);
}

// The first place of `needle` in [from, end), or `end`: glibc's memmem (two-way search) where the
// C library has it, else the standard library's search.
inline const char* find_bytes(const char* from, const char* end, std::string_view needle) noexcept {
#if defined(__GLIBC__) && !defined(MUTCONTEXTOR_POSIX_ONLY)
    void* found = ::memmem(from, static_cast<std::size_t>(end - from), needle.data(), needle.size());
    return found == nullptr ? end : static_cast<const char*>(found);
#else
    const std::size_t at = std::string_view(from, static_cast<std::size_t>(end - from)).find(needle);
    return at == std::string_view::npos ? end : from + at;
#endif
}

}  // namespace mutcontextor::platform

// Whether the core may hold functions built for x86-64 extensions beyond the baseline (AVX2,
// AVX-512; GCC's and Clang's target attributes), to be called only where the processor has them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(MUTCONTEXTOR_POSIX_ONLY)
#define MUTCONTEXTOR_X86_BUILDS 1
#else
#define MUTCONTEXTOR_X86_BUILDS 0
#endif

// Whether glibc's vector maths library is linked (the build found it): its logarithms of a block
// of 8 doubles (for AVX-512 code) and of 4 (for AVX2 code), to be called only from code built
// for those extensions. Accurate to a few units in the last place, as the scalar one is to one.
#if defined(__GLIBC__) && defined(MUTCONTEXTOR_HAVE_MVEC) && defined(__x86_64__) && defined(__GNUC__) && \
    !defined(MUTCONTEXTOR_POSIX_ONLY)
#define MUTCONTEXTOR_VECTOR_LOG 1
namespace mutcontextor::platform {
using Doubles8 = double __attribute__((vector_size(64)));
using Doubles4 = double __attribute__((vector_size(32)));
}  // namespace mutcontextor::platform
extern "C" mutcontextor::platform::Doubles8 _ZGVeN8v_log(mutcontextor::platform::Doubles8) noexcept;
extern "C" mutcontextor::platform::Doubles4 _ZGVdN4v_log(mutcontextor::platform::Doubles4) noexcept;
#else
#define MUTCONTEXTOR_VECTOR_LOG 0
#endif

