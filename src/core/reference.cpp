// Chromosome sequence files: the build directory, one positioned read per window, decoding.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#include "core/reference.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/platform.hpp"

namespace mutcontextor {

namespace {

constexpr std::uint64_t largest_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Windows are read in steps that grow geometrically, so a window longer than its file costs no
// more memory than the file holds before the read finds the end.
constexpr std::size_t first_read_size = 64 * 1024;

}  // namespace

ChromosomeFiles::ChromosomeFiles(std::string_view ref_genome_path, std::string_view build) {
    std::string directory;
    directory.reserve(ref_genome_path.size() + 1 + build.size());
    directory.append(ref_genome_path).append("/").append(build);
    // A path with a NUL byte names no directory; every window of this build then fails to open.
    if (directory.find('\0') != std::string::npos) return;
    directory_ = FileDescriptor(::open(directory.c_str(), platform::directory_open_flags));
}

std::optional<StageFailure> ChromosomeFiles::read_reference_window(std::string_view chromosome,
                                                                  std::uint64_t position,
                                                                  std::uint64_t half_width,
                                                                  std::string& window) {
    if (!directory_) return StageFailure::bytes_open;
    // The scan asks for one chromosome many times in a row: check and build its file name once.
    constexpr std::string_view extension = ".txt";
    if (file_name_.size() != chromosome.size() + extension.size() || !file_name_.starts_with(chromosome)) {
        // The name comes from a variant file: one with a separator would reach outside the build
        // directory, and one with a NUL byte would name another file than it says.
        if (chromosome.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
            return StageFailure::bytes_open;
        file_name_.assign(chromosome).append(extension);
    }
    // Non-blocking, so that a FIFO in the tree cannot hang the open; it then fails to position.
    FileDescriptor file(::openat(directory_.get(), file_name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) return StageFailure::bytes_open;

    const WindowBounds bounds = window_bounds(position, half_width);
    if (bounds.start > largest_offset) return StageFailure::bytes_seek;

    // Windows of one call nearly always have one length: resizing to it again costs nothing.
    window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bounds.length, first_read_size)));
    std::uint64_t filled = 0;
    while (filled < bounds.length) {
        const std::uint64_t offset = bounds.start + filled;
        if (offset > largest_offset) return StageFailure::bytes_read;
        if (window.size() == filled) {
            const std::uint64_t step = std::max<std::uint64_t>(first_read_size, window.size());
            window.resize(static_cast<std::size_t>(std::min(bounds.length, filled + step)));
        }
        const ssize_t got = ::pread(file.get(), window.data() + filled, window.size() - filled,
                                    static_cast<off_t>(offset));
        if (got > 0) {
            filled += static_cast<std::uint64_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // A file that cannot be positioned (a FIFO, a socket) is a positioning failure.
        if (got < 0 && errno == ESPIPE) return StageFailure::bytes_seek;
        return StageFailure::bytes_read;
    }
    return std::nullopt;
}

void decode_window(std::span<char> window) noexcept {
    for (char& byte : window) byte = BASE_DECODE_TABLE[static_cast<unsigned char>(byte)];
}

}  // namespace mutcontextor
