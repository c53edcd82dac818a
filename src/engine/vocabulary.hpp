// The engine's vocabulary: the formats it reads, the reasons a line or allele is left out, the
// statistics of the reference check, and the request, result, progress and failure of a run.
// Everything the engine's files share, and nothing that runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/page_allocator.hpp"
#include "engine/chunk_reader.hpp"
#include "engine/gene_strand.hpp"

namespace mutcontextor::engine {

enum class Format : std::uint8_t { text, vcf, maf };

// What becomes of a line or allele, in a fixed order; the names are what the toolkit shows.
enum class Reason : std::uint8_t {
    kept,
    header,
    columns,
    build,
    type,
    filter,
    reference_not_base,
    alternate,
    equal,
    indel,
    complex,
    mnv,
    symbolic,
    star,
    no_alternate,
    not_carried,
    not_utf8,
    bad_position,
    bad_chromosome,
    missing_chromosome,
    reference_mismatch,
    past_end,    // the context window runs past the chromosome's end
    beyond_end,  // the position itself lies past the chromosome's end
    duplicate,  // a variant (key, chromosome, position, REF, ALT) met before in the run: counted once
};
inline constexpr std::size_t reason_count = static_cast<std::size_t>(Reason::duplicate) + 1;

inline constexpr std::array<const char*, reason_count> REASON_NAMES{
    "kept",        "header",         "columns",       "build",           "type",
    "filter",      "reference_not_base", "alternate", "equal",           "indel",
    "complex",     "mnv",         "symbolic",       "star",          "no_alternate",    "not_carried",
    "not_utf8",    "bad_position",   "bad_chromosome", "missing_chromosome", "reference_mismatch",
    "past_end",    "beyond_end",     "duplicate",
};

// Allele statistics of the reference check, per source.
enum class Statistic : std::uint8_t {
    lines,
    compared,          // one-letter reference alleles compared with the reference base
    mismatched,        // ... that differ from it
    unknown_base,      // ... at an N or undecodable reference base
    compared_before,   // the same alleles compared with the base one before their position
    mismatched_before,
    compared_after,    // ... and with the base one after it
    mismatched_after,
    left_out,          // labels that are not one of the catalogue's classes
    strand_both,       // with a strand asked for: variants in genes on both strands (in several regions)
    strand_none,       // ... and outside every gene (region)
};
inline constexpr std::size_t statistic_count = static_cast<std::size_t>(Statistic::strand_none) + 1;
inline constexpr std::array<const char*, statistic_count> STATISTIC_NAMES{
    "lines", "compared", "mismatched", "unknown_base", "compared_before", "mismatched_before",
    "compared_after", "mismatched_after", "left_out", "strand_both", "strand_none",
};

enum class Mode : std::uint8_t { annotate, catalogue, check };

// One variant file, or a byte range of one, and how to read it.
struct Source {
    std::string path;         // empty with `standard_input`
    bool standard_input = false;
    int descriptor = -1;      // a stream the caller opened (a pipe given by name): read from a copy of it
    Format format = Format::text;
    Compression compression = Compression::plain;
    std::uint64_t begin = 0;
    std::uint64_t end = UINT64_MAX;
    std::string prefix;       // bytes already taken from standard input or `descriptor`
    std::optional<std::uint64_t> size;  // a regular file's size, as its caller saw it (planned without a look)
    std::optional<std::string> build;  // the build of every record; else per line or row
    std::vector<std::string> keys;     // VCF: one per sample column, or one for the file
    std::vector<int> sample_columns;   // VCF: the columns whose GT decides, empty: every record
    std::optional<std::vector<std::string>> filters;  // VCF: the FILTER names kept, none: all
    std::array<int, 8> maf_columns{};  // MAF: see MafColumn
    std::string header_line;           // MAF: the column header line
};

enum MafColumn : std::uint8_t { maf_chromosome, maf_start, maf_reference, maf_allele1, maf_allele2, maf_barcode,
                                maf_type, maf_build };

// What a file of the manifest should be; checked against every chromosome file the run opens.
struct ExpectedFile {
    std::string build;
    std::string name;  // the file name, such as "1.txt"
    std::uint64_t size;
    std::int64_t mtime_ns;
    std::uint32_t crc32;
};

struct Request {
    std::vector<Source> sources;
    std::string reference;                // the reference root
    std::vector<std::string> builds;      // the build directories under it
    std::vector<std::pair<std::string, std::string>> build_aliases;  // lower-case alias, build
    std::vector<ExpectedFile> manifest;
    std::uint64_t context = 3;
    Mode mode = Mode::catalogue;
    unsigned threads = 1;
    bool keep_duplicates = false;  // count a variant met twice twice, rather than once
    StrandRequest strand;  // catalogue and check: the strand of each variant, when enabled
    // The kinds beside SBS to count (catalogue and check): doublets (DBS-78) and indels (ID-83).
    // With `pair_substitutions`, adjacent substitutions of one key are one doublet.
    bool doublets = false;
    bool indels = false;
    bool pair_substitutions = true;
    // Annotate: the lean rows of substitutions alone, by key, then site (collect_sites), in place
    // of the annotation's columns in input order.
    bool rows_by_site = false;
};

// The first place a reason was met in a source: its line number (counted from the source's
// first owned line, 1-based) and, for some reasons, the text at fault.
struct FirstMet {
    std::uint64_t line = 0;  // 0: never met
    std::string text;
};

struct Mapping {
    std::string build;
    std::string chromosome;  // as read
    std::string file_name;   // the file it was matched to
    std::uint64_t records;
};

// The lean rows of a run whose request asks for `rows_by_site`, one per kept substitution; left
// unfilled until the rows are written, so that their pages are touched once, by the threads that fill them.
struct SiteRows {
    template <class T>
    using Column = std::vector<T, FillLaterAllocator<T>>;
    Column<std::int32_t> key_codes, chromosome_codes, label_codes;
    Column<std::int64_t> positions;  // 1-based
    Column<std::uint32_t> numbers;   // each row's record number: its place in input order
};

struct Result {
    std::vector<std::array<std::uint64_t, reason_count>> reasons;        // per source
    std::vector<std::array<std::uint64_t, statistic_count>> statistics;  // per source
    std::vector<std::array<FirstMet, reason_count>> first;               // per source
    std::vector<std::string> keys;                                       // first-seen order
    std::vector<Mapping> mappings;  // chromosomes read from a file of another name
    std::vector<Mapping> missing;   // chromosomes without a file (file_name empty)
    // Catalogue mode: counts[class * keys.size() + key]; the same for DBS and ID when asked for.
    std::vector<std::int64_t> counts, dbs_counts, id_counts;
    // Annotate mode: one entry per kept record, in input order.
    std::vector<std::int32_t> key_codes, chromosome_codes, reference_codes, alternate_codes, label_codes;
    std::vector<std::int64_t> positions;  // 1-based
    std::vector<std::int32_t> source_codes;  // the source each record came from
    std::vector<std::int64_t> lines;         // its line in that source
    std::vector<std::int32_t> kind_codes;    // with doublets or indels asked for: 0 SBS, 1 DBS, 2 ID
    SiteRows site_rows;                      // with Request::rows_by_site
    std::vector<std::string> chromosomes, references, alternates, labels;
};

// Progress a caller can watch from another thread.
struct Progress {
    std::atomic<std::uint64_t> bytes_read{0};
    std::atomic<std::uint64_t> records_scanned{0};
    std::atomic<std::uint64_t> records_total{0};
    std::atomic<bool> cancelled{false};
};

// A failure of the system or of a file that ends the run: the error number (0 when the data or
// the reference is at fault), the file, and what went wrong.
struct RunFailure {
    int error_number;
    std::string path;
    std::string description;
};

// The failure of a system call on `path`.
inline RunFailure system_failure(int error_number, const std::string& path) {
    return RunFailure{error_number, path, std::strerror(error_number)};
}

}  // namespace mutcontextor::engine
