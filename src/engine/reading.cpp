// Reading the variant files: pieces of work planned and read (see reading.hpp).
#include "engine/reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mutcontextor::engine {

namespace {

// Plain and BGZF files are cut into ranges of this many (compressed) bytes.
constexpr std::uint64_t plain_piece = 4 << 20;
constexpr std::uint64_t bgzf_piece = 2 << 20;
constexpr std::size_t stream_piece = 8 << 20;

FileDescriptor open_source(const Source& source) {
    if (source.standard_input) return FileDescriptor(::dup(0));
    // Opened once by the caller, which read its head: opening the path again would lose that head
    // (a pipe) or wait for a writer that has gone (a FIFO).
    if (source.descriptor >= 0) return FileDescriptor(::fcntl(source.descriptor, F_DUPFD_CLOEXEC, 0));
    if (source.path.find('\0') != std::string::npos) {
        errno = ENOENT;
        return FileDescriptor();
    }
    return FileDescriptor(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

std::string source_name(const Source& source) { return source.standard_input ? "-" : source.path; }

// A file saved as "UTF-8 with BOM" starts with the byte-order mark; it is not part of the first
// line, whose first field (a key, or a header's "#") it would otherwise change.
void drop_byte_order_mark(TextBuffer& text) noexcept {
    if (std::string_view(text).starts_with("\xEF\xBB\xBF")) text.erase_front(3);
}

}  // namespace

// Plans the pieces of work. A stream (a pipe, standard input, a gzip file) stays open in
// `streams` for its reader: a FIFO opened twice could lose what its writer sent in between.
std::optional<RunFailure> plan_jobs(const Request& request, std::vector<Job>& jobs,
                                    std::vector<FileDescriptor>& streams) {
    for (std::size_t index = 0; index < request.sources.size(); ++index) {
        const Source& source = request.sources[index];
        // A plain file whose size the caller took (as it read the file's head) is planned from
        // that size: opening and examining it here too cost three system calls a file, one file
        // after another, for a cohort of thousands of small files. Its reader opens it and words
        // a failure as this would; a file changed since is for the caller's check at the end of
        // the run.
        if (source.size && !source.standard_input && source.descriptor < 0 && source.prefix.empty() &&
            source.compression == Compression::plain) {
            for (const ChunkRange& range : plan_plain_ranges(source.begin, source.end, *source.size, plain_piece))
                jobs.push_back(Job{index, range, false});
            continue;
        }
        FileDescriptor file = open_source(source);
        if (!file) return system_failure(errno, source_name(source));
        struct stat status;
        if (::fstat(file.get(), &status) != 0) return system_failure(errno, source_name(source));
        if (S_ISDIR(status.st_mode)) return system_failure(EISDIR, source_name(source));
        const bool splittable = S_ISREG(status.st_mode) && !source.standard_input && source.descriptor < 0 &&
                                source.prefix.empty() &&
                                source.compression != Compression::gzip;
        if (!splittable) {
            jobs.push_back(Job{index, {source.begin, source.end}, true});
            streams[index] = std::move(file);
            continue;
        }
        const auto size = static_cast<std::uint64_t>(status.st_size);
        std::vector<ChunkRange> ranges;
        if (source.compression == Compression::bgzip) {
            if (auto failure = plan_bgzf_ranges(file.get(), source.begin, source.end, size, bgzf_piece, ranges))
                return RunFailure{failure->error_number, source_name(source),
                                  failure->error_number ? std::strerror(failure->error_number) : failure->description};
        } else {
            ranges = plan_plain_ranges(source.begin, source.end, size, plain_piece);
        }
        for (const ChunkRange& range : ranges) jobs.push_back(Job{index, range, false});
    }
    return std::nullopt;
}

void read_job(const Request& request, const ReadingContext& context, const Job& job, FileDescriptor& stream,
              Progress& progress, TextBuffer& text, ReadOutcome& outcome) {
    const Source& source = request.sources[job.source];
    FileDescriptor file = job.stream ? std::move(stream) : open_source(source);
    if (!file) {
        outcome.failure = system_failure(errno, source_name(source));
        return;
    }
    auto to_failure = [&](const ReadFailure& failure) {
        return RunFailure{failure.error_number, source_name(source),
                          failure.error_number ? std::strerror(failure.error_number) : failure.description};
    };
    if (job.stream) {
        bool first = true;
        auto deliver = [&](TextBuffer& text) {
            if (std::exchange(first, false)) drop_byte_order_mark(text);
            parse_lines(source, context, text, outcome.piece);
        };
        if (auto failure = read_stream(file.get(), source.prefix, source.compression, stream_piece, progress.cancelled,
                                       deliver, progress.bytes_read))
            outcome.failure = to_failure(*failure);
        return;
    }
    struct stat status;
    if (::fstat(file.get(), &status) != 0) {
        outcome.failure = system_failure(errno, source_name(source));
        return;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    auto failure = source.compression == Compression::bgzip ? read_bgzf_range(file.get(), job.range, size, text)
                                                            : read_plain_range(file.get(), job.range, size, text);
    if (failure) {
        outcome.failure = to_failure(*failure);
        return;
    }
    progress.bytes_read.fetch_add(std::min(job.range.end, size) - std::min(job.range.begin, size),
                                  std::memory_order_relaxed);
    if (job.range.begin == 0) drop_byte_order_mark(text);
    parse_lines(source, context, text, outcome.piece);
}

}  // namespace mutcontextor::engine
