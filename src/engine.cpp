// The engine's run: pieces of the variant files read in threads, merged in input order, then the
// chromosomes scanned in parallel, each file opened once, read front to back, and its variants
// visited in position order.
#include "engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "context.hpp"
#include "file_descriptor.hpp"
#include "label_cache.hpp"
#include "page_allocator.hpp"
#include "platform.hpp"
#include "reference.hpp"
#include "variant_lines.hpp"

namespace mutcontextor::engine {

namespace {

// A piece of work for the readers: one byte range, or a whole stream.
struct Job {
    std::size_t source;
    ChunkRange range;
    bool stream;
};

// Plain and BGZF files are cut into ranges of this many (compressed) bytes.
constexpr std::uint64_t plain_piece = 4 << 20;
constexpr std::uint64_t bgzf_piece = 2 << 20;
constexpr std::size_t stream_piece = 8 << 20;

RunFailure system_failure(int error_number, const std::string& path) {
    return RunFailure{error_number, path, std::strerror(error_number)};
}

// Runs `work(thread index)` on `count` threads and waits for all; the first exception thrown in
// any of them is rethrown here once every thread has ended.
template <class Work>
void run_threads(unsigned count, Progress& progress, Work&& work) {
    std::mutex mutex;
    std::exception_ptr first;
    auto guarded = [&](unsigned index) {
        try {
            work(index);
        } catch (...) {
            progress.cancelled.store(true);
            std::lock_guard lock(mutex);
            if (!first) first = std::current_exception();
        }
    };
    {
        // Joined by the destructor, on every way out of this block.
        struct Joined {
            std::vector<std::thread> threads;
            ~Joined() {
                for (std::thread& thread : threads) thread.join();
            }
        } joined;
        joined.threads.reserve(count > 0 ? count - 1 : 0);
        for (unsigned i = 1; i < count; ++i) joined.threads.emplace_back(guarded, i);
        guarded(0);
    }
    if (first) std::rethrow_exception(first);
}

// ------------------------------------------------------------------------------------------------
// Reading

struct ReadOutcome {
    ParsedPiece piece;
    std::optional<RunFailure> failure;
};

FileDescriptor open_source(const Source& source) {
    if (source.standard_input) return FileDescriptor(::dup(0));
    if (source.path.find('\0') != std::string::npos) {
        errno = ENOENT;
        return FileDescriptor();
    }
    return FileDescriptor(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

std::string source_name(const Source& source) { return source.standard_input ? "-" : source.path; }

// Plans the pieces of work. A stream (a pipe, standard input, a gzip file) stays open in
// `streams` for its reader: a FIFO opened twice could lose what its writer sent in between.
std::optional<RunFailure> plan_jobs(const Request& request, std::vector<Job>& jobs,
                                    std::vector<FileDescriptor>& streams) {
    for (std::size_t index = 0; index < request.sources.size(); ++index) {
        const Source& source = request.sources[index];
        FileDescriptor file = open_source(source);
        if (!file) return system_failure(errno, source_name(source));
        struct stat status;
        if (::fstat(file.get(), &status) != 0) return system_failure(errno, source_name(source));
        if (S_ISDIR(status.st_mode)) return system_failure(EISDIR, source_name(source));
        const bool splittable = S_ISREG(status.st_mode) && !source.standard_input && source.prefix.empty() &&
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

// A file saved as "UTF-8 with BOM" starts with the byte-order mark; it is not part of the first
// line, whose first field (a key, or a header's "#") it would otherwise change.
void drop_byte_order_mark(TextBuffer& text) noexcept {
    if (std::string_view(text).starts_with("\xEF\xBB\xBF")) text.erase_front(3);
}

// `text` is the reading thread's buffer, kept from job to job: its pages, once touched, serve
// every later piece, where a fresh buffer per piece would fault in and clear them again.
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

// ------------------------------------------------------------------------------------------------
// Merging the pieces in input order

// What the scan needs of a record, with the record's number (its place in input order) and its
// source. The run keeps its records in this form, grouped by site.
struct SiteRecord {
    std::uint64_t position;
    std::uint32_t number;
    TextId key;
    TextId reference;
    char alternate;
    std::uint8_t flags;
    std::uint16_t source;  // many_sources: look it up by the record's number
};
static_assert(sizeof(SiteRecord) == 24);
constexpr std::uint16_t many_sources = 0xFFFF;

// The run's tables of distinct texts and its records: grouped by site, and within a site in
// input order until the scan sorts them by position.
struct Merged {
    TextTable keys, builds, chromosomes, references;
    std::vector<std::pair<TextId, TextId>> sites;
    std::uint64_t record_count = 0;
    std::vector<SiteRecord, FillLaterAllocator<SiteRecord>> records;
    std::vector<std::uint64_t> site_starts;  // where each site's records begin in `records`
    std::vector<std::uint16_t, FillLaterAllocator<std::uint16_t>> line_steps;  // by record number
    std::vector<std::size_t> job_sources;            // per job
    std::vector<std::uint64_t> job_starts;           // number of the first record of each job
    std::vector<std::uint64_t> job_line_offsets;     // lines of the earlier jobs of the same source
    std::map<std::uint64_t, std::uint64_t> long_steps;  // record number, its step

    std::size_t job_of(std::uint64_t number) const {
        return static_cast<std::size_t>(std::upper_bound(job_starts.begin(), job_starts.end(), number) -
                                        job_starts.begin()) - 1;
    }

    std::size_t source_of(const SiteRecord& record) const {
        return record.source != many_sources ? record.source : job_sources[job_of(record.number)];
    }

    std::uint64_t step_of(std::uint64_t number) const {
        const std::uint16_t step = line_steps[number];
        if (step != step_overflow) return step;
        return long_steps.at(number);
    }

    // The line of a record within its source.
    std::uint64_t line_of(std::uint64_t number) const {
        const std::size_t job = job_of(number);
        std::uint64_t line = job_line_offsets[job];
        for (std::uint64_t r = job_starts[job]; r <= number; ++r) line += step_of(r);
        return line;
    }
};

// How the texts and sites of one piece map to the run's, and where its records of each site go.
struct PieceMap {
    std::vector<TextId> keys, references;
    std::vector<std::uint32_t> sites;
    std::vector<std::uint64_t> cursors;  // per site of the piece: the next slot in the run's records
};

// Merges the pieces' tables and counts in input order, and plans where every record goes.
void merge_tables(const Request& request, std::vector<ReadOutcome>& outcomes, const std::vector<Job>& jobs,
                  Merged& merged, std::vector<PieceMap>& maps, Result& result) {
    maps.resize(outcomes.size());
    std::vector<std::uint64_t> source_lines(request.sources.size(), 0);
    std::map<std::pair<TextId, TextId>, std::uint32_t> site_ids;
    for (std::size_t j = 0; j < outcomes.size(); ++j) {
        ParsedPiece& piece = outcomes[j].piece;
        PieceMap& map = maps[j];
        const std::size_t source = jobs[j].source;
        merged.job_sources.push_back(source);
        merged.job_starts.push_back(merged.record_count);
        merged.job_line_offsets.push_back(source_lines[source]);
        auto remap = [](const TextTable& from, TextTable& to) {
            std::vector<TextId> ids(from.size());
            for (TextId id = 0; id < from.size(); ++id) ids[id] = to.intern(from[id]);
            return ids;
        };
        map.keys = remap(piece.keys, merged.keys);
        map.references = remap(piece.references, merged.references);
        const auto builds = remap(piece.builds, merged.builds);
        const auto chromosomes = remap(piece.chromosomes, merged.chromosomes);
        map.sites.resize(piece.sites.size());
        for (std::size_t s = 0; s < piece.sites.size(); ++s) {
            const std::pair<TextId, TextId> site{builds[piece.sites[s].first], chromosomes[piece.sites[s].second]};
            auto [found, added] = site_ids.try_emplace(site, static_cast<std::uint32_t>(merged.sites.size()));
            if (added) merged.sites.push_back(site);
            map.sites[s] = found->second;
        }
        for (const auto& [ordinal, step] : piece.long_steps) merged.long_steps.emplace(merged.record_count + ordinal, step);
        merged.record_count += piece.records.size();
        auto& reasons = result.reasons[source];
        auto& first = result.first[source];
        for (std::size_t r = 0; r < reason_count; ++r) {
            reasons[r] += piece.reasons[r];
            if (piece.first[r].line != 0 && first[r].line == 0)
                first[r] = FirstMet{piece.first[r].line + source_lines[source], std::move(piece.first[r].text)};
        }
        result.statistics[source][static_cast<std::size_t>(Statistic::lines)] += piece.lines;
        source_lines[source] += piece.lines;
    }
    if (merged.record_count > UINT32_MAX) throw InternalError("more than 2^32 variants in one run");
    // Each site's records: those of the first piece, then the next piece's, and so on.
    merged.site_starts.assign(merged.sites.size() + 1, 0);
    for (std::size_t j = 0; j < outcomes.size(); ++j)
        for (std::size_t s = 0; s < maps[j].sites.size(); ++s)
            merged.site_starts[maps[j].sites[s] + 1] += outcomes[j].piece.site_records[s];
    for (std::size_t s = 0; s < merged.sites.size(); ++s) merged.site_starts[s + 1] += merged.site_starts[s];
    std::vector<std::uint64_t> fill(merged.site_starts.begin(), merged.site_starts.end() - 1);
    for (std::size_t j = 0; j < outcomes.size(); ++j) {
        PieceMap& map = maps[j];
        map.cursors.resize(map.sites.size());
        for (std::size_t s = 0; s < map.sites.size(); ++s) {
            map.cursors[s] = fill[map.sites[s]];
            fill[map.sites[s]] += outcomes[j].piece.site_records[s];
        }
    }
}

// Moves every piece's records to their places in the run's records, in threads, freeing each
// piece once it is moved: the run's array fills as the pieces empty.
void group_by_site(const Request& request, std::vector<ReadOutcome>& outcomes, std::vector<PieceMap>& maps,
                   Merged& merged, unsigned threads, Progress& progress) {
    merged.records.resize(merged.record_count);
    merged.line_steps.resize(merged.record_count);
    const bool few_sources = request.sources.size() < many_sources;
    std::atomic<std::size_t> next_piece{0};
    run_threads(std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(outcomes.size(), 1))),
                progress, [&](unsigned) {
                    for (std::size_t j; (j = next_piece.fetch_add(1)) < outcomes.size();) {
                        ParsedPiece& piece = outcomes[j].piece;
                        PieceMap& map = maps[j];
                        const std::uint64_t first = merged.job_starts[j];
                        const auto source =
                            few_sources ? static_cast<std::uint16_t>(merged.job_sources[j]) : many_sources;
                        for (std::size_t i = 0; i < piece.records.size(); ++i) {
                            const EngineRecord& record = piece.records[i];
                            merged.records[map.cursors[record.site]++] =
                                SiteRecord{record.position, static_cast<std::uint32_t>(first + i),
                                           map.keys[record.key], map.references[record.reference],
                                           record.alternate, record.flags, source};
                            merged.line_steps[first + i] = record.line_step;
                        }
                        piece = ParsedPiece();
                        map = PieceMap();
                    }
                });
}

// ------------------------------------------------------------------------------------------------
// The chromosome files

struct SiteFile {
    std::string path;
    std::string file_name;
    bool missing = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

std::int64_t mtime_of(const struct stat& status) noexcept {
#if defined(__APPLE__)
    return static_cast<std::int64_t>(status.st_mtimespec.tv_sec) * 1000000000 + status.st_mtimespec.tv_nsec;
#else
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
#endif
}

// The CRC-32 of a whole file, read in large steps.
std::optional<RunFailure> file_crc32(const std::string& path, std::uint32_t& crc) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) return system_failure(errno, path);
    std::vector<unsigned char> buffer(4 << 20);
    uLong value = ::crc32(0L, Z_NULL, 0);
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_failure(errno, path);
        if (n == 0) break;
        value = ::crc32(value, buffer.data(), static_cast<uInt>(n));
    }
    crc = static_cast<std::uint32_t>(value);
    return std::nullopt;
}

// Files whose checksum this process has already found to match, by identity.
struct VerifiedFiles {
    std::mutex mutex;
    std::map<std::tuple<dev_t, ino_t, std::uint64_t, std::int64_t>, std::uint32_t> crcs;
};
VerifiedFiles verified_files;

std::optional<RunFailure> check_manifest(const Request& request, const std::string& build, const SiteFile& file) {
    const ExpectedFile* expected = nullptr;
    for (const ExpectedFile& entry : request.manifest)
        if (entry.build == build && entry.name == file.file_name) expected = &entry;
    if (expected == nullptr) return std::nullopt;
    if (expected->size != file.size)
        return RunFailure{0, file.path, "its size (" + std::to_string(file.size) +
                                            " bytes) differs from the reference's manifest (" +
                                            std::to_string(expected->size) + " bytes)"};
    if (expected->mtime_ns == file.mtime_ns) return std::nullopt;
    const auto identity = std::make_tuple(file.device, file.inode, file.size, file.mtime_ns);
    std::uint32_t crc = 0;
    {
        std::lock_guard lock(verified_files.mutex);
        auto found = verified_files.crcs.find(identity);
        if (found != verified_files.crcs.end()) crc = found->second;
        else {
            if (auto failure = file_crc32(file.path, crc)) return failure;
            verified_files.crcs.emplace(identity, crc);
        }
    }
    if (crc != expected->crc32)
        return RunFailure{0, file.path, "its contents differ from the reference's manifest (checksum)"};
    return std::nullopt;
}

std::optional<RunFailure> resolve_sites(const Request& request, const Merged& merged, std::vector<SiteFile>& files) {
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
            if (::stat(file.path.c_str(), &status) == 0) {
                found = true;
                break;
            }
            if (errno != ENOENT && errno != ENOTDIR) return system_failure(errno, file.path);
        }
        if (!found) {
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

// A chromosome file read in large sequential steps into a buffer that slides forward with the
// scan, which visits positions in ascending order. Measured against a memory map of the whole
// file, it is as fast and holds far fewer resident pages, and a file cut short during a run is
// a read that ends early, not a fault.
class ChromosomeReader {
public:
    // `buffer` is the scanning thread's, kept from chromosome to chromosome so that its pages are
    // faulted in once.
    explicit ChromosomeReader(TextBuffer& buffer) : buffer_(buffer) { buffer_.clear(); }

    std::optional<RunFailure> open(const SiteFile& file) {
        file_ = FileDescriptor(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!file_) return system_failure(errno, file.path);
        struct stat status;
        if (::fstat(file_.get(), &status) != 0) return system_failure(errno, file.path);
        if (!S_ISREG(status.st_mode) || status.st_dev != file.device || status.st_ino != file.inode ||
            static_cast<std::uint64_t>(status.st_size) != file.size || mtime_of(status) != file.mtime_ns)
            return changed(file.path);
        size_ = file.size;
        platform::advise_sequential(file_.get());
        return std::nullopt;
    }

    static RunFailure changed(const std::string& path) {
        return RunFailure{0, path, "it changed while the run was reading the reference"};
    }

    std::uint64_t size() const noexcept { return size_; }

    // Asks for byte `at` to be brought into the cache, when the buffer holds it.
    void prefetch(std::uint64_t at) const noexcept {
        if (at >= start_ && at - start_ < buffer_.size()) __builtin_prefetch(buffer_.data() + (at - start_));
    }

    // Bytes [begin, end) of the file, end <= size(): a pointer to byte `begin`, or null when the
    // file ends early.
    const char* span(std::uint64_t begin, std::uint64_t end) {
        if (begin < start_ || end > start_ + buffer_.size()) {
            const std::uint64_t length = std::min(size_ - begin, std::max(step, end - begin));
            buffer_.resize(static_cast<std::size_t>(length));
            std::size_t got = 0;
            while (got < length) {
                const ssize_t n = ::pread(file_.get(), buffer_.data() + got, length - got,
                                          static_cast<off_t>(begin + got));
                if (n > 0) got += static_cast<std::size_t>(n);
                else if (n < 0 && errno == EINTR) continue;
                else return nullptr;
            }
            start_ = begin;
        }
        return buffer_.data() + (begin - start_);
    }

    // The scan's access to the reference: windows come out of the buffer.
    std::optional<StageFailure> read_reference_window(std::uint64_t position, std::uint64_t half_width,
                                                      std::string& window) {
        const WindowBounds bounds = window_bounds(position, half_width);
        if (bounds.end_overflows || bounds.start > size_ || bounds.length > size_ - bounds.start)
            return StageFailure::bytes_read;
        const char* bytes = span(bounds.start, bounds.start + bounds.length);
        if (bytes == nullptr) return StageFailure::bytes_read;
        window.resize(static_cast<std::size_t>(bounds.length));
        std::memcpy(window.data(), bytes, window.size());
        return std::nullopt;
    }

private:
    static constexpr std::uint64_t step = 4 << 20;
    FileDescriptor file_;
    std::uint64_t size_ = 0;
    std::uint64_t start_ = 0;
    TextBuffer& buffer_;  // bytes [start_, start_ + its size) of the file
};

// ------------------------------------------------------------------------------------------------
// The scan

constexpr int base_value(char base) noexcept {
    return base == 'A' ? 0 : base == 'C' ? 1 : base == 'G' ? 2 : base == 'T' ? 3 : -1;
}

// The catalogue class of a label, or -1 when it is not one of the classes.
std::int64_t class_index(const Flanks& flanks, std::string_view reference, char alternate,
                         std::uint64_t half_width) noexcept {
    if (reference.size() != 1 || flanks.left.size() != half_width || flanks.right.size() != half_width) return -1;
    int substitution;
    const char r = reference[0];
    if (r == 'C') substitution = alternate == 'A' ? 0 : alternate == 'G' ? 1 : alternate == 'T' ? 2 : -1;
    else if (r == 'T') substitution = alternate == 'A' ? 3 : alternate == 'C' ? 4 : alternate == 'G' ? 5 : -1;
    else return -1;
    if (substitution < 0) return -1;
    std::int64_t left = 0, right = 0;
    for (const char c : flanks.left) {
        const int value = base_value(c);
        if (value < 0) return -1;
        left = left * 4 + value;
    }
    for (const char c : flanks.right) {
        const int value = base_value(c);
        if (value < 0) return -1;
        right = right * 4 + value;
    }
    const std::int64_t words = std::int64_t{1} << (2 * half_width);  // flanks of h letters
    return (substitution * words + left) * words + right;
}

constexpr std::uint64_t none = UINT64_MAX;

// The first record a reason was met at in a source, and its site.
struct FirstRecord {
    std::uint64_t number = none;
    std::uint32_t site = 0;
};

// One scan thread's counts, merged after the scan.
struct ScanTally {
    std::vector<std::array<std::uint64_t, reason_count>> reasons;
    std::vector<std::array<std::uint64_t, statistic_count>> statistics;
    std::vector<std::array<FirstRecord, reason_count>> first_record;
    std::vector<std::int64_t> counts;  // a private catalogue, when small enough
    TextTable labels;
    LabelCache label_cache;
    // The normalised form of each reference text met, by its reference code (reference id * 2 +
    // upper case); one entry per code of the run's references.
    std::vector<std::optional<std::string>> normalised_references;
};

// The reference text of a record as its label shows it: upper case for VCF and MAF, as read
// otherwise, then put on the pyrimidine strand. `code` is the record's reference code.
std::string_view normalised_reference(ScanTally& tally, const Merged& merged, TextId code) {
    std::optional<std::string>& entry = tally.normalised_references[code];
    if (!entry) {
        std::string shown(merged.references[code / 2]);
        if (code % 2 != 0)
            for (char& c : shown) c = upper(c);
        std::string storage;
        entry.emplace(normalise_substitution(shown, {}, storage).reference);
    }
    return *entry;
}

struct ScanShared {
    const Request& request;
    Merged& merged;
    const std::vector<SiteFile>& files;
    std::vector<std::uint32_t> site_threads;  // the thread that scanned each site
    std::vector<TextId> labels;              // annotate: per slot of the run's records, its label in its thread's table
    std::vector<std::uint8_t> skipped;       // per record number: 0 kept, else the scan reason + 1
    std::vector<std::int64_t> counts;        // the merged catalogue
    // The catalogue all threads count into, when one per thread would be too large.
    std::unique_ptr<std::atomic<std::int64_t>[]> shared_counts;
    bool private_counts = false;
    std::size_t key_count = 0;
    std::size_t class_count = 0;
    std::uint64_t half_width = 0;
};

void skip(ScanShared& shared, ScanTally& tally, const SiteRecord& record, std::size_t site, std::size_t source,
          Reason reason) {
    const auto r = static_cast<std::size_t>(reason);
    ++tally.reasons[source][r];
    FirstRecord& first = tally.first_record[source][r];
    if (record.number < first.number) first = FirstRecord{record.number, static_cast<std::uint32_t>(site)};
    shared.skipped[record.number] = static_cast<std::uint8_t>(r + 1);
}

// Sorts a site's records by position, ties in input order (record numbers are unique, so the
// order is one whatever the sort). A cohort file sorted by sample is sorted within each sample
// only, so a chromosome's records come as many sorted runs as there are samples; a file sorted
// by position is left as it is. The records themselves are sorted, rather than an order of them,
// so that the scan reads them one after another, and in place, so that a thread needs no second
// copy of a site: first they are distributed, in place, into buckets of about eight records by
// the high bits of their positions, then each bucket is sorted.
template <class Iterator>
void sort_by_position(Iterator begin, Iterator end) {
    auto before = [](const SiteRecord& a, const SiteRecord& b) {
        return a.position < b.position || (a.position == b.position && a.number < b.number);
    };
    std::uint64_t largest = 0;
    bool in_order = true;
    for (auto it = begin; it != end; ++it) {
        in_order &= it == begin || (it - 1)->position <= it->position;
        largest = std::max(largest, it->position);
    }
    if (in_order) return;
    const auto count = static_cast<std::size_t>(end - begin);
    constexpr std::size_t few = 1024;
    if (count < few) return std::sort(begin, end, before);
    const int bucket_bits = std::clamp(static_cast<int>(std::bit_width(count)) - 3, 1, 20);
    const int shift = std::max(0, static_cast<int>(std::bit_width(largest)) - bucket_bits);
    auto bucket = [shift](const SiteRecord& record) { return static_cast<std::size_t>(record.position >> shift); };
    std::vector<std::size_t> starts((std::size_t{1} << bucket_bits) + 1, 0);
    for (auto it = begin; it != end; ++it) ++starts[bucket(*it) + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t b = 0; b + 1 < starts.size(); ++b)
        while (next[b] < starts[b + 1]) {
            SiteRecord& record = begin[static_cast<std::ptrdiff_t>(next[b])];
            const std::size_t target = bucket(record);
            if (target == b) ++next[b];
            else std::swap(record, begin[static_cast<std::ptrdiff_t>(next[target]++)]);
        }
    for (std::size_t b = 0; b + 1 < starts.size(); ++b)
        if (starts[b + 1] - starts[b] > 1)
            std::sort(begin + static_cast<std::ptrdiff_t>(starts[b]), begin + static_cast<std::ptrdiff_t>(starts[b + 1]),
                      before);
}

// Whether a record at the same position before `at` (its site's records sorted by position) has
// its key, reference and alternate allele, letters compared in upper case.
template <typename Iterator>
bool met_before(const Merged& merged, Iterator begin, Iterator at) {
    const SiteRecord& record = *at;
    const std::string_view reference = merged.references[record.reference];
    for (Iterator it = at; it != begin && (it - 1)->position == record.position;) {
        const SiteRecord& earlier = *--it;
        if (earlier.key != record.key || upper(earlier.alternate) != upper(record.alternate)) continue;
        const std::string_view other = merged.references[earlier.reference];
        if (other.size() != reference.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < reference.size() && same; ++i) same = upper(other[i]) == upper(reference[i]);
        if (same) return true;
    }
    return false;
}

// `reference_bytes` is the scanning thread's buffer for the chromosome files.
std::optional<RunFailure> scan_site(ScanShared& shared, ScanTally& tally, TextBuffer& reference_bytes,
                                    std::size_t site, unsigned thread, Progress& progress) {
    Merged& merged = shared.merged;
    const SiteFile& file = shared.files[site];
    shared.site_threads[site] = thread;
    const std::uint64_t first_slot = merged.site_starts[site];
    const auto begin = merged.records.begin() + static_cast<std::ptrdiff_t>(first_slot);
    const auto end = merged.records.begin() + static_cast<std::ptrdiff_t>(merged.site_starts[site + 1]);
    if (file.missing) {
        for (auto it = begin; it != end; ++it)
            skip(shared, tally, *it, site, merged.source_of(*it), Reason::missing_chromosome);
        progress.records_scanned.fetch_add(static_cast<std::uint64_t>(end - begin), std::memory_order_relaxed);
        return std::nullopt;
    }
    // Visit in position order, ties in input order.
    sort_by_position(begin, end);

    ChromosomeReader chromosome(reference_bytes);
    if (auto failure = chromosome.open(file)) return failure;
    const std::uint64_t size = chromosome.size();
    const std::uint64_t half_width = shared.half_width;
    WindowScratch scratch{half_width, {}};
    std::uint64_t done = 0;
    // Records lie kilobytes apart in the reference: ask for the bytes of a record a few ahead.
    constexpr std::ptrdiff_t lookahead = 8;

    for (auto it = begin; it != end; ++it) {
        const SiteRecord& record = *it;
        if (end - it > lookahead) chromosome.prefetch((it + lookahead)->position);
        const std::size_t source = merged.source_of(record);
        auto& statistics = tally.statistics[source];
        const std::uint64_t p = record.position;
        if ((++done & 0xFFFF) == 0) {
            progress.records_scanned.fetch_add(0x10000, std::memory_order_relaxed);
            if (progress.cancelled.load(std::memory_order_relaxed)) return RunFailure{EINTR, {}, {}};
        }
        const std::string_view reference = merged.references[record.reference];
        // Sorted by position, ties in input order: a variant met before in the run is among the
        // records just before this one, at its position.
        if (!shared.request.keep_duplicates && it != begin && (it - 1)->position == p &&
            met_before(merged, begin, it)) {
            skip(shared, tally, record, site, source, Reason::duplicate);
            continue;
        }
        if (p >= size || reference.size() > size - p) {
            skip(shared, tally, record, site, source, Reason::beyond_end);
            continue;
        }
        const std::uint64_t low = p > half_width + 1 ? p - half_width - 1 : 0;
        const std::uint64_t high = std::min(size, p + std::max<std::uint64_t>(half_width, reference.size()) + 2);
        const char* view = chromosome.span(low, high);
        if (view == nullptr) return ChromosomeReader::changed(file.path);
        auto byte_at = [&](std::uint64_t at) { return static_cast<unsigned char>(view[at - low]); };
        // The reference allele against the reference's bases, letter by letter.
        bool agrees = true;
        for (std::size_t i = 0; i < reference.size(); ++i)
            agrees &= upper(reference[i]) == BASE_DECODE_TABLE[byte_at(p + i)];
        if (reference.size() == 1 && base_value(upper(reference[0])) >= 0) {
            const char allele = upper(reference[0]);
            auto compare = [&](std::uint64_t at, Statistic compared, Statistic mismatched) {
                const auto byte = byte_at(at);
                if (byte >= 16) return false;
                ++statistics[static_cast<std::size_t>(compared)];
                if (BASE_DECODE_TABLE[byte] != allele) ++statistics[static_cast<std::size_t>(mismatched)];
                return true;
            };
            if (!compare(p, Statistic::compared, Statistic::mismatched))
                ++statistics[static_cast<std::size_t>(Statistic::unknown_base)];
            if (p > 0) compare(p - 1, Statistic::compared_before, Statistic::mismatched_before);
            if (p + 1 < size) compare(p + 1, Statistic::compared_after, Statistic::mismatched_after);
        }
        if (!agrees) {
            skip(shared, tally, record, site, source, Reason::reference_mismatch);
            continue;
        }
        const WindowBounds bounds = window_bounds(p, half_width);
        if (bounds.end_overflows || bounds.start + bounds.length > size) {
            skip(shared, tally, record, site, source, Reason::past_end);
            continue;
        }

        // The alleles as the labels show them: upper case for VCF and MAF, as read otherwise.
        const bool uppercase = (record.flags & flag_uppercase) != 0;
        const bool flipped = (record.flags & flag_flipped) != 0;
        const TextId reference_code = record.reference * 2 + (uppercase ? 1 : 0);
        const std::string_view normalised = normalised_reference(tally, merged, reference_code);
        const char alternate = uppercase ? upper(record.alternate) : record.alternate;
        const char normalised_alternate = flipped ? map_char(BASE_COMPLEMENT, alternate) : alternate;
        Flanks flanks;
        if (window_flanks(chromosome, p, flipped, scratch, flanks)) return ChromosomeReader::changed(file.path);
        if (shared.request.mode != Mode::annotate) {
            const std::int64_t cell = class_index(flanks, normalised, normalised_alternate, half_width);
            if (cell < 0) {
                ++statistics[static_cast<std::size_t>(Statistic::left_out)];
                continue;
            }
            if (shared.request.mode == Mode::check) continue;
            const std::size_t index = static_cast<std::size_t>(cell) * shared.key_count + record.key;
            if (shared.private_counts) ++tally.counts[index];
            else shared.shared_counts[index].fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        shared.labels[first_slot + static_cast<std::uint64_t>(it - begin)] =
            tally.label_cache.label_of(flanks, normalised, reference_code, normalised_alternate, tally.labels);
    }
    progress.records_scanned.fetch_add(done & 0xFFFF, std::memory_order_relaxed);
    return std::nullopt;
}

// The annotation's columns, in input order. Texts are coded by first appearance in that order.
void collect_annotation(const Merged& merged, ScanShared& shared, std::vector<ScanTally>& tallies, Result& result) {
    const std::uint64_t count = merged.record_count;
    constexpr std::uint32_t left_out = UINT32_MAX;
    // Where each kept record goes, and its source and line.
    std::vector<std::uint32_t> output(count);
    std::uint32_t kept = 0;
    for (std::uint64_t number = 0; number < count; ++number) output[number] = shared.skipped[number] ? left_out : kept++;
    result.source_codes.resize(kept);
    result.lines.resize(kept);
    result.key_codes.resize(kept);
    result.chromosome_codes.resize(kept);
    result.positions.resize(kept);
    result.reference_codes.resize(kept);
    result.alternate_codes.resize(kept);
    result.label_codes.resize(kept);
    std::size_t job = 0;
    std::uint64_t line = 0;
    for (std::uint64_t number = 0; number < count; ++number) {
        while (job + 1 < merged.job_starts.size() && merged.job_starts[job + 1] <= number) ++job;
        if (merged.job_starts[job] == number) line = merged.job_line_offsets[job];
        line += merged.step_of(number);
        if (const std::uint32_t o = output[number]; o != left_out) {
            result.source_codes[o] = static_cast<std::int32_t>(merged.job_sources[job]);
            result.lines[o] = static_cast<std::int64_t>(line);
        }
    }
    // The fields, site by site: here the site stands for the chromosome, the run's table ids for
    // the texts, and the thread's table id for the label.
    for (std::size_t site = 0; site < merged.sites.size(); ++site)
        for (std::uint64_t slot = merged.site_starts[site]; slot < merged.site_starts[site + 1]; ++slot) {
            const SiteRecord& record = merged.records[slot];
            const std::uint32_t o = output[record.number];
            if (o == left_out) continue;
            result.key_codes[o] = static_cast<std::int32_t>(record.key);
            result.chromosome_codes[o] = static_cast<std::int32_t>(site);
            result.positions[o] = static_cast<std::int64_t>(record.position + 1);
            result.reference_codes[o] = static_cast<std::int32_t>(record.reference);
            result.alternate_codes[o] = static_cast<unsigned char>(record.alternate);
            result.label_codes[o] = static_cast<std::int32_t>(shared.labels[slot]);
        }
    // Then codes by first appearance.
    std::vector<std::vector<std::int32_t>> label_ids(tallies.size());
    for (std::size_t t = 0; t < tallies.size(); ++t) label_ids[t].assign(tallies[t].labels.size(), -1);
    std::array<std::int32_t, 256> alternate_ids;
    alternate_ids.fill(-1);
    std::vector<std::int32_t> reference_ids(merged.references.size(), -1), chromosome_ids(merged.chromosomes.size(), -1);
    auto code = [](std::int32_t& id, std::vector<std::string>& texts, std::string_view text) {
        if (id < 0) {
            id = static_cast<std::int32_t>(texts.size());
            texts.emplace_back(text);
        }
        return id;
    };
    for (std::uint32_t o = 0; o < kept; ++o) {
        const auto site = static_cast<std::size_t>(result.chromosome_codes[o]);
        const TextId chromosome = merged.sites[site].second;
        const unsigned thread = shared.site_threads[site];
        const auto label = static_cast<TextId>(result.label_codes[o]);
        const auto reference = static_cast<TextId>(result.reference_codes[o]);
        const char alternate = static_cast<char>(result.alternate_codes[o]);
        result.chromosome_codes[o] = code(chromosome_ids[chromosome], result.chromosomes, merged.chromosomes[chromosome]);
        result.reference_codes[o] = code(reference_ids[reference], result.references, merged.references[reference]);
        result.alternate_codes[o] = code(alternate_ids[static_cast<unsigned char>(alternate)], result.alternates,
                                         std::string_view(&alternate, 1));
        result.label_codes[o] = code(label_ids[thread][label], result.labels, tallies[thread].labels[label]);
    }
}

}  // namespace

std::vector<std::string> chromosome_candidates(std::string_view chromosome) {
    std::vector<std::string> names{std::string(chromosome)};
    auto add = [&](std::string name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    };
    const bool prefixed = chromosome.starts_with("chr");
    const std::string_view bare = prefixed ? chromosome.substr(3) : chromosome;
    if (!bare.empty()) add(prefixed ? std::string(bare) : "chr" + std::string(chromosome));
    if (bare == "M" || bare == "MT")
        for (const char* name : {"MT", "M", "chrM", "chrMT"}) add(name);
    return names;
}

std::vector<std::string> mutation_classes(std::uint64_t context) {
    const std::uint64_t half_width = context / 2;
    std::vector<std::string> flanks{""};
    for (std::uint64_t i = 0; i < half_width; ++i) {
        std::vector<std::string> longer;
        for (const std::string& flank : flanks)
            for (const char base : {'A', 'C', 'G', 'T'}) longer.push_back(flank + base);
        flanks = std::move(longer);
    }
    static constexpr std::array<std::string_view, 6> substitutions{"C>A", "C>G", "C>T", "T>A", "T>C", "T>G"};
    std::vector<std::string> classes;
    classes.reserve(flanks.size() * flanks.size() * substitutions.size());
    for (const std::string_view substitution : substitutions)
        for (const std::string& left : flanks)
            for (const std::string& right : flanks)
                classes.push_back(left + "[" + std::string(substitution) + "]" + right);
    return classes;
}

std::optional<RunFailure> run(const Request& request, Progress& progress, Result& result) {
    const std::size_t sources = request.sources.size();
    result.reasons.assign(sources, {});
    result.statistics.assign(sources, {});
    result.first.assign(sources, {});
    const unsigned threads = std::max(1u, request.threads);

    // Read the pieces of every file, in threads.
    std::vector<Job> jobs;
    std::vector<FileDescriptor> streams(sources);
    if (auto failure = plan_jobs(request, jobs, streams)) return failure;
    ReadingContext context{{}, &request.build_aliases};
    for (const std::string& build : request.builds) context.builds.push_back(build);
    std::vector<ReadOutcome> outcomes(jobs.size());
    std::atomic<std::size_t> next_job{0};
    {
        const unsigned readers =
            std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(jobs.size(), 1)));
        std::vector<TextBuffer> buffers(readers);
        run_threads(readers, progress, [&](unsigned thread) {
            for (std::size_t j; (j = next_job.fetch_add(1)) < jobs.size();) {
                if (progress.cancelled.load()) return;
                read_job(request, context, jobs[j], streams[jobs[j].source], progress, buffers[thread], outcomes[j]);
            }
        });
    }
    if (progress.cancelled.load()) return RunFailure{EINTR, {}, {}};
    for (const ReadOutcome& outcome : outcomes)
        if (outcome.failure) return outcome.failure;

    Merged merged;
    std::vector<PieceMap> maps;
    merge_tables(request, outcomes, jobs, merged, maps, result);
    for (TextId k = 0; k < merged.keys.size(); ++k) result.keys.emplace_back(merged.keys[k]);
    progress.records_total.store(merged.record_count);

    // Lines that cannot be read end a run before the reference is touched, except a check.
    if (request.mode != Mode::check)
        for (const auto& reasons : result.reasons)
            for (const Reason fatal : {Reason::not_utf8, Reason::bad_position, Reason::bad_chromosome})
                if (reasons[static_cast<std::size_t>(fatal)] != 0) return std::nullopt;

    group_by_site(request, outcomes, maps, merged, threads, progress);
    std::vector<ReadOutcome>().swap(outcomes);
    std::vector<PieceMap>().swap(maps);

    std::vector<SiteFile> files;
    if (auto failure = resolve_sites(request, merged, files)) return failure;

    ScanShared shared{request, merged, files, {}, {}, {}, {}, {}, false, merged.keys.size(), 0, request.context / 2};
    shared.site_threads.assign(merged.sites.size(), 0);
    shared.skipped.assign(merged.record_count, 0);
    if (request.mode == Mode::annotate) shared.labels.assign(merged.record_count, 0);
    if (request.mode == Mode::catalogue) {
        shared.class_count = std::size_t{6} << (4 * shared.half_width);
        const std::size_t cells = shared.class_count * shared.key_count;
        shared.private_counts = cells * threads * sizeof(std::int64_t) <= (std::size_t{256} << 20);
        if (!shared.private_counts) shared.shared_counts = std::make_unique<std::atomic<std::int64_t>[]>(cells);
    }

    // The largest sites first, so that the last to finish is a small one.
    std::vector<std::size_t> site_order(merged.sites.size());
    for (std::size_t s = 0; s < site_order.size(); ++s) site_order[s] = s;
    std::stable_sort(site_order.begin(), site_order.end(), [&](std::size_t a, std::size_t b) {
        return merged.site_starts[a + 1] - merged.site_starts[a] > merged.site_starts[b + 1] - merged.site_starts[b];
    });
    const unsigned scan_threads =
        std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(site_order.size(), 1)));
    std::vector<ScanTally> tallies(scan_threads);
    for (ScanTally& tally : tallies) {
        tally.reasons.assign(sources, {});
        tally.statistics.assign(sources, {});
        tally.first_record.assign(sources, {});
        if (shared.private_counts) tally.counts.assign(shared.class_count * shared.key_count, 0);
        tally.normalised_references.resize(merged.references.size() * 2);
    }
    std::vector<std::optional<RunFailure>> failures(site_order.size());
    std::atomic<std::size_t> next_site{0};
    run_threads(scan_threads, progress, [&](unsigned thread) {
        TextBuffer reference_bytes;  // freed when the thread's last chromosome is done
        for (std::size_t i; (i = next_site.fetch_add(1)) < site_order.size();) {
            if (progress.cancelled.load()) return;
            failures[i] = scan_site(shared, tallies[thread], reference_bytes, site_order[i], thread, progress);
            if (failures[i]) {
                progress.cancelled.store(true);
                return;
            }
        }
    });
    // A reference failure is reported for the first site in input order that has one.
    std::optional<RunFailure> failure;
    std::size_t failed_site = SIZE_MAX;
    for (std::size_t i = 0; i < site_order.size(); ++i)
        if (failures[i] && failures[i]->error_number != EINTR && site_order[i] < failed_site) {
            failure = failures[i];
            failed_site = site_order[i];
        }
    if (failure) return failure;
    if (progress.cancelled.load()) return RunFailure{EINTR, {}, {}};

    // Merge what the threads counted.
    std::vector<std::array<FirstRecord, reason_count>> first_record(sources);
    for (ScanTally& tally : tallies) {
        for (std::size_t s = 0; s < sources; ++s) {
            for (std::size_t r = 0; r < reason_count; ++r) {
                result.reasons[s][r] += tally.reasons[s][r];
                result.reasons[s][static_cast<std::size_t>(Reason::kept)] -= tally.reasons[s][r];
                if (tally.first_record[s][r].number < first_record[s][r].number)
                    first_record[s][r] = tally.first_record[s][r];
            }
            for (std::size_t k = 1; k < statistic_count; ++k) result.statistics[s][k] += tally.statistics[s][k];
        }
        if (shared.private_counts) {
            if (shared.counts.empty()) shared.counts = std::move(tally.counts);
            else
                for (std::size_t c = 0; c < shared.counts.size(); ++c) shared.counts[c] += tally.counts[c];
        }
    }
    for (std::size_t s = 0; s < sources; ++s)
        for (std::size_t r = 0; r < reason_count; ++r)
            if (first_record[s][r].number != none) {
                const std::uint64_t number = first_record[s][r].number;
                const auto [build, chromosome] = merged.sites[first_record[s][r].site];
                result.first[s][r] = FirstMet{merged.line_of(number), std::string(merged.chromosomes[chromosome])};
            }
    for (std::size_t s = 0; s < merged.sites.size(); ++s) {
        const std::uint64_t records = merged.site_starts[s + 1] - merged.site_starts[s];
        Mapping mapping{std::string(merged.builds[merged.sites[s].first]),
                        std::string(merged.chromosomes[merged.sites[s].second]), files[s].file_name, records};
        if (files[s].missing) result.missing.push_back(std::move(mapping));
        else if (files[s].file_name != mapping.chromosome + ".txt") result.mappings.push_back(std::move(mapping));
    }
    if (request.mode == Mode::catalogue) {
        result.counts = std::move(shared.counts);
        result.counts.resize(shared.class_count * shared.key_count, 0);
        if (shared.shared_counts)
            for (std::size_t c = 0; c < result.counts.size(); ++c) result.counts[c] = shared.shared_counts[c].load();
    }
    if (request.mode == Mode::annotate) collect_annotation(merged, shared, tallies, result);
    return std::nullopt;
}

}  // namespace mutcontextor::engine
