// The chromosome files of a run, matched and checked (see reference_files.hpp).
#include "engine/reference_files.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>

#include "core/file_descriptor.hpp"

namespace mutcontextor::engine {

namespace {

// The CRC-32 of a whole file, read in large steps.
std::optional<RunFailure> file_crc32(const std::string& path, std::uint32_t& crc) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) return system_failure(errno, path);
    std::vector<unsigned char> buffer(4 << 20);
    // Called with no buffer, `crc32` gives the starting value, which is also the result for an
    // empty file, since the loop then ends at its first read.
    uLong value = ::crc32(0L, Z_NULL, 0);
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        // A signal that arrives before any byte is read gives EINTR; nothing was consumed, so the
        // same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_failure(errno, path);
        if (n == 0) break;
        // The checksum is carried from step to step, so short reads don't change it; n is at most
        // the buffer's 4 MiB, which fits `uInt`.
        value = ::crc32(value, buffer.data(), static_cast<uInt>(n));
    }
    crc = static_cast<std::uint32_t>(value);
    return std::nullopt;
}

// Files whose checksum this process has already found to match, by identity.
struct VerifiedFiles {
    std::mutex mutex;
    // Keyed by device, inode, size and modification time in nanoseconds: a file replaced or
    // rewritten with a new time gets a new key and is read again. The value is the checksum
    // computed, stored before it is compared.
    std::map<std::tuple<dev_t, ino_t, std::uint64_t, std::int64_t>, std::uint32_t> crcs;
};
// Lives as long as the process, so a later run can reuse the checksums of an earlier one; the
// mutex covers runs that overlap.
VerifiedFiles verified_files;

// Goes from the cheapest test to the dearest: size, then modification time, then the checksum of
// the whole file. A file without a manifest entry passes; if several entries match, the last one
// counts.
std::optional<RunFailure> check_manifest(const Request& request, const std::string& build, const SiteFile& file) {
    const ExpectedFile* expected = nullptr;
    for (const ExpectedFile& entry : request.manifest)
        if (entry.build == build && entry.name == file.file_name) expected = &entry;
    if (expected == nullptr) return std::nullopt;
    if (expected->size != file.size)
        return RunFailure{0, file.path, "its size (" + std::to_string(file.size) +
                                            " bytes) differs from the reference's manifest (" +
                                            std::to_string(expected->size) + " bytes)"};
    // Same size and same time as the manifest: accepted without reading the contents.
    if (expected->mtime_ns == file.mtime_ns) return std::nullopt;
    const auto identity = std::make_tuple(file.device, file.inode, file.size, file.mtime_ns);
    std::uint32_t crc = 0;
    {
        // Held while the file is read, so a second run needing the same file waits and then finds
        // the checksum instead of reading it too.
        std::lock_guard lock(verified_files.mutex);
        auto found = verified_files.crcs.find(identity);
        if (found != verified_files.crcs.end()) crc = found->second;
        else {
            // A failed read returns before `emplace`, so nothing is remembered and the next check
            // reads the file again.
            if (auto failure = file_crc32(file.path, crc)) return failure;
            verified_files.crcs.emplace(identity, crc);
        }
    }
    // Compared on every call, also for a remembered checksum, as another manifest may expect a
    // different one.
    if (crc != expected->crc32)
        return RunFailure{0, file.path, "its contents differ from the reference's manifest (checksum)"};
    return std::nullopt;
}

}  // namespace

std::optional<RunFailure> resolve_sites(const Request& request, const Merged& merged, std::vector<SiteFile>& files) {
    // `files` runs parallel to `merged.sites`: the same index means the same site in both.
    files.resize(merged.sites.size());
    for (std::size_t s = 0; s < merged.sites.size(); ++s) {
        const std::string build(merged.builds[merged.sites[s].first]);
        const std::string_view chromosome = merged.chromosomes[merged.sites[s].second];
        SiteFile& file = files[s];
        const std::string directory = request.reference + "/" + build;
        struct stat status;
        bool found = false;
        for (const std::string& candidate : chromosome_candidates(chromosome)) {
            file.file_name = candidate + ".txt";
            file.path = directory + "/" + file.file_name;
            // The first name that exists wins, leaving its path and `status` for the checks below.
            // With only 1.txt present, sites "chr1" and "1" both get that path, by which the scan
            // groups them.
            if (::stat(file.path.c_str(), &status) == 0) {
                found = true;
                break;
            }
            // Only an absent file leads to the next name. Any other error, such as a denied
            // permission, ends the run, since falling through could pick another file or count the
            // site as missing.
            if (errno != ENOENT && errno != ENOTDIR) return system_failure(errno, file.path);
        }
        if (!found) {
            // The manifest is the truth: a file it lists that is not there (deleted, a dangling
            // link, not seen by this machine) fails the run, where skipping its variants would
            // make two identical runs keep different counts.
            for (const std::string& candidate : chromosome_candidates(chromosome))
                for (const ExpectedFile& entry : request.manifest)
                    if (entry.build == build && entry.name == candidate + ".txt")
                        return RunFailure{0, directory + "/" + entry.name,
                                          "listed in the reference's manifest, but not there"};
            file.missing = true;
            file.file_name.clear();
            continue;
        }
        if (!S_ISREG(status.st_mode))
            return RunFailure{0, file.path, "not a regular file (a chromosome file must be one)"};
        file.device = status.st_dev;
        file.inode = status.st_ino;
        file.size = static_cast<std::uint64_t>(status.st_size);
        file.mtime_ns = mtime_of(status);
        if (auto failure = check_manifest(request, build, file)) return failure;
    }
    return std::nullopt;
}

std::vector<std::string> chromosome_candidates(std::string_view chromosome) {
    std::vector<std::string> names{std::string(chromosome)};
    auto add = [&](std::string name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    };
    const bool prefixed = chromosome.starts_with("chr");
    const std::string_view bare = prefixed ? chromosome.substr(3) : chromosome;
    // "chr1" gives "chr1", "1"; "1" gives "1", "chr1". A name that is empty or just "chr" has no
    // bare part and stays the only candidate.
    if (!bare.empty()) add(prefixed ? std::string(bare) : "chr" + std::string(chromosome));
    // `add` drops repeats and keeps the order: "chrM" gives "chrM", "M", "MT", "chrMT".
    if (bare == "M" || bare == "MT")
        for (const char* name : {"MT", "M", "chrM", "chrMT"}) add(name);
    return names;
}

}  // namespace mutcontextor::engine
