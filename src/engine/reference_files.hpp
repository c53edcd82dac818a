// The chromosome files of a run: each site matched to the file it is read from (its own name,
// with or without "chr", the other names of the mitochondrial genome), and each file checked
// against the reference's manifest.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/merging.hpp"
#include "engine/vocabulary.hpp"

namespace mutcontextor::engine {

struct SiteFile {
    std::string path;
    std::string file_name;
    bool missing = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

// The modification time of a file, in nanoseconds.
inline std::int64_t mtime_of(const struct stat& status) noexcept {
#if defined(__APPLE__)
    return static_cast<std::int64_t>(status.st_mtimespec.tv_sec) * 1000000000 + status.st_mtimespec.tv_nsec;
#else
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
#endif
}

// The file of every site of the run: found, or missing; a failure when a file that exists is not
// a regular file or differs from the manifest.
std::optional<RunFailure> resolve_sites(const Request& request, const Merged& merged, std::vector<SiteFile>& files);

// The files names a chromosome may be read from, in order of preference: itself, then with or
// without "chr", then the other names of the mitochondrial genome.
std::vector<std::string> chromosome_candidates(std::string_view chromosome);

}  // namespace mutcontextor::engine
