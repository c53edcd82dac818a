// The ten-column text layout: line reading with UTF-8 validation and the column rules of one line.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#include "core/text_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/file_descriptor.hpp"
#include "core/strand.hpp"

namespace mutcontextor {

namespace {

constexpr std::size_t column_count = 10;

bool is_accepted_build(std::string_view text, std::span<const std::string_view> builds) noexcept {
    for (const std::string_view build : builds)
        if (same_bytes(text, build)) return true;
    return false;
}

bool is_variant_type(std::string_view text) noexcept { return same_bytes(text, "SNP") || same_bytes(text, "SNV"); }


// Bit 7 of every byte of `word` that equals `byte`, and no other bit.
constexpr std::uint64_t byte_mask(std::uint64_t word, unsigned char byte) noexcept {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t x = word ^ (0x0101010101010101ULL * byte);
    return ~(((x & low7) + low7) | x | low7);
}

// One column as offsets into its line. Trivial, so an array of them costs nothing to declare.
struct Column {
    std::size_t begin;
    std::size_t end;
};

// One bit per byte of `word` that equals `byte`: bit i for byte i, in memory order.
inline std::uint32_t byte_bits(std::uint64_t word, unsigned char byte) noexcept {
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    // Bit 7 of each matching byte moves to bit 8i; the multiplication gathers bit 8i into bit
    // 56 + i, and no two of its partial products meet, so nothing carries.
    return static_cast<std::uint32_t>((((byte_mask(word, byte) >> 7) * 0x0102040810204080ULL) >> 56));
}

// Splits the first ten columns of a line; false when it has fewer. Column 9 ends at the next tab
// or at the end of the line: the columns after it are never looked at. The tabs of 64 bytes are
// gathered into one mask first, so finding the columns is one short loop over its bits rather
// than a branch for every word.
bool split_columns(std::string_view line, std::array<Column, column_count>& columns) noexcept {
    const char* const data = line.data();
    const std::size_t size = line.size();
    std::size_t column = 0;
    std::size_t begin = 0;
    for (std::size_t block = 0; block < size; block += 64) {
        const std::size_t block_size = std::min<std::size_t>(64, size - block);
        std::uint64_t tabs = 0;
        std::size_t i = 0;
        for (; i + 8 <= block_size; i += 8)
            tabs |= std::uint64_t{byte_bits(detail::load_word<std::uint64_t>(data + block + i), '\t')} << i;
        for (; i < block_size; ++i)
            if (data[block + i] == '\t') tabs |= std::uint64_t{1} << i;
        for (; tabs != 0; tabs &= tabs - 1) {
            const std::size_t tab = block + static_cast<std::size_t>(std::countr_zero(tabs));
            columns[column] = Column{begin, tab};
            begin = tab + 1;
            if (++column == column_count) return true;
        }
    }
    if (column + 1 < column_count) return false;
    columns[column_count - 1] = Column{begin, size};
    return true;
}

// Length of the valid UTF-8 sequence that starts with the lead byte at `bytes`, or 0.
std::size_t utf8_sequence_length(const unsigned char* bytes, std::size_t available) noexcept {
    const unsigned char lead = bytes[0];
    auto continuation = [&](std::size_t i) { return i < available && (bytes[i] & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (available < 2) return 0;
        const unsigned char second = bytes[1];
        // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
        if (lead == 0xE0 && second < 0xA0) return 0;
        if (lead == 0xED && second > 0x9F) return 0;
        return continuation(1) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (available < 2) return 0;
        const unsigned char second = bytes[1];
        // No overlong forms (F0 80..8F) and nothing above U+10FFFF (F4 90..BF).
        if (lead == 0xF0 && second < 0x90) return 0;
        if (lead == 0xF4 && second > 0x8F) return 0;
        return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    constexpr std::uint64_t high_bits_of_word = 0x8080808080808080ULL;
    // Nearly every line is ASCII: look at all of it a word at a time (the last word overlapping)
    // before walking it byte by byte.
    if (size >= 8) {
        std::uint64_t high_bits = 0;
        for (std::size_t i = 0; i + 8 < size; i += 8) high_bits |= detail::load_word<std::uint64_t>(text.data() + i);
        high_bits |= detail::load_word<std::uint64_t>(text.data() + size - 8);
        if ((high_bits & high_bits_of_word) == 0) return true;
    }
    std::size_t i = 0;
    while (i < size) {
        // ASCII fast path, eight bytes at a time.
        while (i + 8 <= size && (detail::load_word<std::uint64_t>(text.data() + i) & high_bits_of_word) == 0)
            i += 8;
        if (i >= size) break;
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(bytes + i, size - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

const char* position_problem(std::string_view text, std::uint64_t& value) noexcept {
    if (text.empty()) return "cannot parse integer from empty string";
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return "invalid digit found in string";
    // One pass: a non-digit anywhere is reported before an overflow, so the scan goes on to the
    // end after the value has overflowed.
    std::uint64_t number = 0;
    bool overflowed = false;
    for (const char c : digits) {
        const auto digit = static_cast<unsigned char>(c - '0');
        if (digit > 9) return "invalid digit found in string";
        overflowed |= __builtin_mul_overflow(number, 10, &number);
        overflowed |= __builtin_add_overflow(number, digit, &number);
    }
    if (overflowed) return "number too large to fit in target type";
    value = number;
    return nullptr;
}

std::uint64_t parse_position(std::string_view text) {
    std::uint64_t value = 0;
    if (const char* problem = position_problem(text, value))
        throw InternalError(std::string("Failed to convert the position text to an integer: ") + problem);
    return value;
}

LineRule classify_vcf_line(std::string_view line, std::span<const std::string_view> builds,
                           std::string& reference_storage, LineColumns& out, bool any_build) {
    std::array<Column, column_count> columns;  // filled by split_columns before any use
    if (!split_columns(line, columns)) return LineRule::columns;
    // Columns lie within the line by construction: no bounds check is needed.
    auto column = [&](std::size_t i) {
        return std::string_view(line.data() + columns[i].begin, columns[i].end - columns[i].begin);
    };

    const std::string_view reference = column(8);
    const std::string_view alternate = column(9);
    const NormalisedSubstitution substitution = normalise_substitution(reference, alternate, reference_storage);
    if (!any_build && !is_accepted_build(column(3), builds)) return LineRule::build;
    if (!is_variant_type(column(4))) return LineRule::type;
    if (!is_base(alternate)) return LineRule::alternate;
    if (same_bytes(substitution.reference, substitution.alternate)) return LineRule::equal;
    out = LineColumns{column(0), column(1), column(3), column(5), column(6), reference, substitution.reference,
                      alternate.front(), substitution.alternate.front(), substitution.flipped};
    return LineRule::kept;
}

std::optional<ParsedLine> parse_vcf_line(std::string_view line, std::string& reference_storage) {
    LineColumns columns;
    if (classify_vcf_line(line, GENOME_BUILDS, reference_storage, columns) != LineRule::kept) return std::nullopt;
    // Wraps to 2^64 - 1 for a position of 0: the window read reports it.
    const std::uint64_t position = parse_position(columns.position) - 1;
    return ParsedLine{columns.first_identifier, columns.second_identifier, columns.build, columns.chromosome, position,
                      columns.normalised_reference, columns.normalised_alternate, columns.flipped};
}

LineReader::LineReader(int fd) : fd_(fd), buffer_(read_size) {}

bool LineReader::fill() {
    // Keep the unfinished line at the front; grow only when it fills the whole buffer.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (buffer_.size() - end_ < read_size / 2) buffer_.resize(buffer_.size() * 2);
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
            return true;
        }
        if (got == 0) {
            at_end_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        failed_ = true;
        return false;
    }
}

bool LineReader::next_line(std::string_view& line) {
    for (;;) {
        const char* const base = buffer_.data();
        const std::size_t search_from = begin_ + scanned_;
        const void* found = std::memchr(base + search_from, '\n', end_ - search_from);
        if (found != nullptr) {
            const std::size_t feed = static_cast<std::size_t>(static_cast<const char*>(found) - base);
            std::size_t stop = feed;
            if (stop > begin_ && base[stop - 1] == '\r') --stop;
            line = std::string_view(base + begin_, stop - begin_);
            begin_ = feed + 1;
            scanned_ = 0;
            return true;
        }
        scanned_ = end_ - begin_;
        if (!at_end_ && !failed_ && fill()) continue;
        if (failed_) return false;
        // End of file: a last line without a line feed is taken as it stands.
        if (begin_ == end_) return false;
        line = std::string_view(buffer_.data() + begin_, end_ - begin_);
        begin_ = end_;
        scanned_ = 0;
        return true;
    }
}

namespace {

// Appends the records of parsed lines, interning their texts. Consecutive lines nearly always
// share the key, build and chromosome of the line before, and references are nearly always one
// letter, so those lookups are answered from small caches before the hash table is asked.
class RecordAppender {
public:
    explicit RecordAppender(RecordList& list) : list_(list) { single_letters_.fill(no_text); }

    void append(const ParsedLine& line) {
        TextTable& texts = list_.texts;
        if (last_key_ == no_text || !texts.equals_joined(last_key_, line.first_identifier, "::", line.second_identifier))
            last_key_ = texts.intern_joined(line.first_identifier, "::", line.second_identifier);
        const TextId previous_build = last_build_;
        const TextId previous_chromosome = last_chromosome_;
        const TextId build = recent(line.build, last_build_);
        const TextId chromosome = recent(line.chromosome, last_chromosome_);
        if (build != previous_build || chromosome != previous_chromosome) last_site_ = list_.site_of(build, chromosome);
        list_.records.push_back(
            MutationRecord{line.position, last_key_, last_site_, reference(line.reference), line.alternate, line.flipped});
    }

private:
    static constexpr TextId no_text = std::numeric_limits<TextId>::max();

    TextId recent(std::string_view text, TextId& last) {
        if (last == no_text || !same_bytes(list_.texts[last], text)) last = list_.texts.intern(text);
        return last;
    }

    TextId reference(std::string_view text) {
        if (text.size() != 1) return list_.texts.intern(text);
        TextId& id = single_letters_[static_cast<unsigned char>(text[0])];
        if (id == no_text) id = list_.texts.intern(text);
        return id;
    }

    RecordList& list_;
    TextId last_key_ = no_text;
    TextId last_build_ = no_text;
    TextId last_chromosome_ = no_text;
    SiteId last_site_ = 0;  // the site of last_build_ and last_chromosome_
    std::array<TextId, 256> single_letters_;
};

// A kept line has at least 20 bytes (nine tabs, the build, the type, one digit and the
// alternate), so a regular file of s bytes holds at most s / 20 records. Reserving that up front
// (growing geometrically across files) saves the copies of a growing vector; reserved pages that
// stay unused are never touched, so they cost address space, not memory. The reservation is only
// a hint: when the system refuses that much address space, the vector grows as usual instead.
void reserve_for_file(int fd, std::vector<MutationRecord>& records) noexcept {
    constexpr std::size_t shortest_kept_line = 20;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return;
    const std::size_t wanted = records.size() + static_cast<std::size_t>(status.st_size) / shortest_kept_line;
    if (wanted <= records.capacity()) return;
    try {
        records.reserve(std::max(wanted, records.capacity() * 2));
    } catch (const std::exception&) {
    }
}

}  // namespace

std::optional<StageFailure> read_vcf_lines(int fd, RecordList& list) {
    LineReader reader(fd);
    RecordAppender appender(list);
    std::string reference_storage;
    std::string_view line;
    while (reader.next_line(line)) {
        if (!is_valid_utf8(line)) return StageFailure::vcf_read;
        if (const auto parsed = parse_vcf_line(line, reference_storage)) appender.append(*parsed);
    }
    if (reader.failed()) return StageFailure::vcf_read;
    return std::nullopt;
}

std::optional<StageFailure> read_vcf_file(const std::string& path, RecordList& list) {
    // A path with a NUL byte cannot be handed to the operating system.
    if (path.find('\0') != std::string::npos) return StageFailure::vcf_open;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) return StageFailure::vcf_open;
    reserve_for_file(file.get(), list.records);
    return read_vcf_lines(file.get(), list);
}

}  // namespace mutcontextor
