// The file-access floor of one annotation call: only the file operations that every correct
// implementation must make, with no parsing, no labels and no Python.
//
//   floor BUILD_DIR CONTEXT SITES_FILE CHROMOSOMES VCF_FILE...
//
// 1. Each VCF file is opened, read once from start to end in 64 KiB reads, and closed.
// 2. For every record of SITES_FILE (0-based position u64, chromosome number u32, pad u32, in
//    reading order; CHROMOSOMES is the comma-separated list the numbers refer to), grouped by
//    chromosome and in reading order within one: one openat of "<chromosome>.txt" relative to a
//    descriptor of BUILD_DIR, one pread of the window, one close.
//
// Loading SITES_FILE and grouping it are not timed: the floor knows its records for free.
// Prints one JSON object: the time of each phase and a checksum of the window bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Site {
    std::uint64_t position;
    std::uint32_t chromosome;
    std::uint32_t pad;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// The peak resident set of this process since its exec, in KiB (VmHWM).
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The whole program, also callable from a process that loads this file as a shared library.
extern "C" int floor_main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: floor BUILD_DIR CONTEXT SITES_FILE CHROMOSOMES VCF_FILE...\n");
        return 2;
    }
    const std::uint64_t half_width = std::strtoull(argv[2], nullptr, 10) / 2;

    // Untimed set-up: the records and the file name of every chromosome.
    std::vector<std::string> names;
    for (const char* cursor = argv[4];;) {
        const char* comma = std::strchr(cursor, ',');
        names.emplace_back(cursor, comma != nullptr ? static_cast<std::size_t>(comma - cursor) : std::strlen(cursor));
        names.back() += ".txt";
        if (comma == nullptr) break;
        cursor = comma + 1;
    }
    std::vector<Site> sites;
    {
        const int fd = ::open(argv[3], O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("open sites");
        const off_t size = ::lseek(fd, 0, SEEK_END);
        sites.resize(static_cast<std::size_t>(size) / sizeof(Site));
        if (::pread(fd, sites.data(), sites.size() * sizeof(Site), 0) != static_cast<ssize_t>(sites.size() * sizeof(Site)))
            fail("read sites");
        ::close(fd);
    }
    std::vector<std::vector<std::uint64_t>> by_chromosome(names.size());
    for (const Site& site : sites) {
        if (site.chromosome >= names.size()) {
            errno = EINVAL;
            fail("chromosome number");
        }
        by_chromosome[site.chromosome].push_back(site.position);
    }

    const auto start = std::chrono::steady_clock::now();

    // Phase 1: every VCF file once, sequentially.
    std::vector<char> buffer(64 * 1024);
    std::uint64_t vcf_bytes = 0;
    for (int i = 5; i < argc; ++i) {
        const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("open VCF file");
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail("read VCF file");
            if (got == 0) break;
            vcf_bytes += static_cast<std::uint64_t>(got);
        }
        ::close(fd);
    }
    const double read_seconds = seconds_since(start);

    // Phase 2: one open, one positioned read and one close per record.
    const auto scan_start = std::chrono::steady_clock::now();
    const int directory = ::open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) fail("open build directory");
    std::vector<char> window(2 * half_width + 1);
    std::uint64_t checksum = 0;
    std::uint64_t records = 0;
    for (std::size_t c = 0; c < names.size(); ++c) {
        const char* name = names[c].c_str();
        for (const std::uint64_t position : by_chromosome[c]) {
            const std::uint64_t begin = position >= half_width ? position - half_width : 0;
            const std::size_t length = static_cast<std::size_t>(position + half_width + 1 - begin);
            const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
            if (fd < 0) fail("open chromosome file");
            if (::pread(fd, window.data(), length, static_cast<off_t>(begin)) != static_cast<ssize_t>(length))
                fail("read window");
            ::close(fd);
            checksum = checksum * 31 + static_cast<unsigned char>(window[length / 2]);
            ++records;
        }
    }
    ::close(directory);
    const double scan_seconds = seconds_since(scan_start);

    const double total_seconds = seconds_since(start);
    std::printf("{\"records\": %llu, \"vcf_bytes\": %llu, \"read_s\": %.6f, \"scan_s\": %.6f, \"total_s\": %.6f, "
                "\"checksum\": %llu, \"peak_rss_kib\": %ld}\n",
                static_cast<unsigned long long>(records), static_cast<unsigned long long>(vcf_bytes), read_seconds,
                scan_seconds, total_seconds, static_cast<unsigned long long>(checksum), peak_rss_kib());
    std::fflush(stdout);
    return 0;
}

int main(int argc, char** argv) { return floor_main(argc, argv); }
