// The ten-column text layout parse_vcf_files reads (the engine reads it too): the line rules, the
// line parser and the file reader. The names keep "vcf", the module's own name for these files.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/records.hpp"

namespace mutcontextor {

// What the line rules make of a line, in the order the rules are applied: kept, or the first
// rule that drops it.
enum class LineRule : std::uint8_t { kept, columns, build, type, alternate, equal };

// The genome builds whose lines parse_vcf_files keeps.
inline constexpr std::array<std::string_view, 2> GENOME_BUILDS{"GRCh38", "GRCh37"};

// The columns of a line that its mutation record is made of, as views into the line (the
// reference into the caller's storage); the position still as text.
struct LineColumns {
    std::string_view first_identifier;
    std::string_view second_identifier;
    std::string_view build;
    std::string_view chromosome;
    std::string_view position;
    std::string_view reference;  // as read
    std::string_view normalised_reference;
    char alternate;  // as read
    char normalised_alternate;
    bool flipped;
};

// Applies the line rules with `builds` as the accepted genome builds (every build when
// `any_build`); fills `columns` when the line is kept.
LineRule classify_vcf_line(std::string_view line, std::span<const std::string_view> builds,
                           std::string& reference_storage, LineColumns& columns, bool any_build = false);

// The position rule: an optional "+", then one or more digits, at most 2^64 - 1. Returns nullptr
// and sets `value`, or says why the text is not such a number.
const char* position_problem(std::string_view text, std::uint64_t& value) noexcept;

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

// The position rule; throws InternalError saying why the text is not such a number.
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

}  // namespace mutcontextor
