// VCF ingestion: the line parser, the file reader, and the site index that groups the records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors.hpp"
#include "records.hpp"

namespace mutcontextor {

// The columns of a kept line that go into its mutation record, as views into the line (the
// reference into the caller's storage).
struct ParsedLine {
    std::string_view first_identifier;
    std::string_view second_identifier;
    std::string_view build;
    std::string_view chromosome;
    std::uint64_t position;  // 0-based: the column's value minus one, wrapping at zero
    std::string_view reference;
    char alternate;
    bool flipped;
};

// Parses one line without its line end. Returns nothing for a dropped line; throws
// InternalError when the position of an otherwise kept line is not an unsigned 64-bit number.
std::optional<ParsedLine> parse_vcf_line(std::string_view line, std::string& reference_storage);

// The position rule on its own: an optional "+", then one or more digits, at most 2^64 - 1.
// Throws InternalError saying why the text is not such a number.
std::uint64_t parse_position(std::string_view text);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Reads the lines of an open file one at a time into a growing buffer; lines are views into it,
// valid until the next call.
class LineReader {
public:
    explicit LineReader(int fd);

    // Returns false at the end of the file; throws nothing. A failed read sets `failed`.
    bool next_line(std::string_view& line);
    bool failed() const noexcept { return failed_; }

    static constexpr std::size_t read_size = 64 * 1024;

private:
    bool fill();

    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // first byte of the next line
    std::size_t scanned_ = 0;  // bytes from begin_ known to hold no line feed
    std::size_t end_ = 0;
    bool at_end_ = false;
    bool failed_ = false;
};

// Reads one VCF file and appends the records of its kept lines to `list`.
std::optional<StageFailure> read_vcf_file(const std::string& path, RecordList& list);

// Reads the lines of an open descriptor; `read_vcf_file` is this plus opening the path.
std::optional<StageFailure> read_vcf_lines(int fd, RecordList& list);

using RecordNumbers = std::vector<std::uint64_t>;
using ChromosomeMap = std::unordered_map<std::string, RecordNumbers>;
using SiteIndex = std::unordered_map<std::string, ChromosomeMap>;

// Groups the record numbers by genome build and chromosome, each list ascending.
SiteIndex build_site_index(const RecordList& list);

std::uint64_t indexed_record_count(const SiteIndex& index) noexcept;

}  // namespace mutcontextor
