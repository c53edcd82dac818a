// libFuzzer target for the VCF line reader and line parser on arbitrary bytes.
//
// The first input byte chooses how the rest is cut into reads; the rest is the file content. It
// is delivered through a SOCK_SEQPACKET socket, one packet per chunk, so every read of the line
// reader ends exactly at a chunk boundary and line ends, CR-LF pairs and multi-byte characters
// land on read boundaries. The records (or the failure) are compared with a model written here
// from the column rules alone: its own line splitting, its own UTF-8 decoder, its own position
// parser (checked against std::from_chars).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_TARGET_NAME "fuzz_vcf_reader"
#include "check.hpp"
#include "models.hpp"
#include "core/errors.hpp"
#include "core/records.hpp"
#include "core/text_layout.hpp"

namespace {

using fuzz_models::model_utf8;
using fuzz_models::split;

struct PositionResult {
    std::optional<std::uint64_t> value;
    std::string error;  // the reason in the internal error, when there is no value
};

// One optional "+", then one or more digits, at most 2^64 - 1; any number of leading zeros.
PositionResult model_position(std::string_view text) {
    if (text.empty()) return {std::nullopt, "cannot parse integer from empty string"};
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return {std::nullopt, "invalid digit found in string"};
    unsigned __int128 value = 0;
    bool too_large = false;
    for (const char c : digits) {
        if (c < '0' || c > '9') return {std::nullopt, "invalid digit found in string"};
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT64_MAX) { too_large = true; value = UINT64_MAX + static_cast<unsigned __int128>(1); }
    }
    std::uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (too_large) {
        CHECK(error == std::errc::result_out_of_range, text);
        return {std::nullopt, "number too large to fit in target type"};
    }
    CHECK(error == std::errc{} && end == digits.data() + digits.size() && parsed == value, text);
    return {static_cast<std::uint64_t>(value), {}};
}

// What parse_position must do with a text: its value, or an InternalError with the reason.
void check_parse_position(std::string_view text) {
    const PositionResult expected = model_position(text);
    try {
        const std::uint64_t value = mutcontextor::parse_position(text);
        CHECK(expected.value && *expected.value == value, text);
    } catch (const mutcontextor::InternalError& error) {
        CHECK(!expected.value, text);
        CHECK(error.what() == "Failed to convert the position text to an integer: " + expected.error, text);
    }
}


struct ModelRecord {
    std::string key;
    std::uint64_t position;
    std::string build;
    std::string chromosome;
    std::string reference;
    char alternate;
    bool flipped;
};

// A line is dropped (nothing), kept (a record), or stops the read (the position's reason).
struct LineOutcome {
    std::optional<ModelRecord> record;
    std::optional<std::string> position_error;
};

char complement(char base) {
    switch (base) {
        case 'A': return 'T';
        case 'C': return 'G';
        case 'G': return 'C';
        case 'T': return 'A';
        default: return base;
    }
}

LineOutcome model_line(std::string_view line) {
    const std::vector<std::string_view> columns = split(line, '\t');
    CHECK(columns.size() == static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t')) + 1, line);
    if (columns.size() < 10) return {};
    if (columns[3] != "GRCh37" && columns[3] != "GRCh38") return {};
    if (columns[4] != "SNP" && columns[4] != "SNV") return {};
    const std::string_view alternate = columns[9];
    if (alternate != "A" && alternate != "C" && alternate != "G" && alternate != "T") return {};
    const std::string_view reference = columns[8];
    const bool flipped = reference == "A" || reference == "G";
    std::string normalised;
    for (const char c : reference) normalised += c == 'A' ? 'T' : c == 'G' ? 'C' : c;
    const char normalised_alternate = flipped ? complement(alternate[0]) : alternate[0];
    if (normalised == std::string_view(&normalised_alternate, 1)) return {};
    const PositionResult position = model_position(columns[6]);
    if (!position.value) return {std::nullopt, position.error};
    ModelRecord record{std::string(columns[0]) + "::" + std::string(columns[1]), *position.value - 1,
                       std::string(columns[3]), std::string(columns[5]), normalised, normalised_alternate, flipped};
    return {record, std::nullopt};
}

// The lines of a file: up to each line feed, without it and one carriage return before it; a
// last piece without a line feed is a line as it stands, when it is not empty.
std::vector<std::string_view> model_lines(std::string_view data) {
    std::vector<std::string_view> lines = split(data, '\n');
    if (lines.back().empty()) lines.pop_back();
    const bool last_has_feed = !data.empty() && data.back() == '\n';
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool has_feed = i + 1 < lines.size() || last_has_feed;
        if (has_feed && !lines[i].empty() && lines[i].back() == '\r') lines[i].remove_suffix(1);
    }
    return lines;
}

// parse_vcf_line on one line by itself: kept exactly when the model keeps it, with the columns
// of the model as views into the line.
void check_parse_vcf_line(std::string_view line, const LineOutcome& expected) {
    std::string storage;
    try {
        const std::optional<mutcontextor::ParsedLine> parsed = mutcontextor::parse_vcf_line(line, storage);
        CHECK(!expected.position_error, line);
        CHECK(parsed.has_value() == expected.record.has_value(), line);
        if (!parsed) return;
        CHECK(std::count(line.begin(), line.end(), '\t') >= 9, line);
        const ModelRecord& model = *expected.record;
        const std::vector<std::string_view> columns = split(line, '\t');
        const auto inside = [&](std::string_view view) {
            return view.data() >= line.data() && view.data() + view.size() <= line.data() + line.size();
        };
        CHECK(parsed->first_identifier == columns[0] && inside(parsed->first_identifier), line);
        CHECK(parsed->second_identifier == columns[1] && inside(parsed->second_identifier), line);
        CHECK(parsed->build == model.build && inside(parsed->build), line);
        CHECK(parsed->chromosome == model.chromosome && inside(parsed->chromosome), line);
        CHECK(parsed->position == model.position, line);
        CHECK(parsed->reference == model.reference, line);
        CHECK(parsed->alternate == model.alternate && parsed->flipped == model.flipped, line);
    } catch (const mutcontextor::InternalError& error) {
        CHECK(expected.position_error, line);
        CHECK(error.what() == "Failed to convert the position text to an integer: " + *expected.position_error, line);
    }
}

// Chunk sizes from the seed byte: 1 to 64 bytes, varying from chunk to chunk.
std::size_t chunk_size(std::uint8_t seed, std::size_t index) {
    std::uint32_t mixed = (static_cast<std::uint32_t>(seed) + 1) * 2654435761u ^ static_cast<std::uint32_t>(index) * 40503u;
    mixed ^= mixed >> 13;
    const std::size_t base = (seed & 0x3F) + 1;
    return (seed & 0x40) ? base : 1 + mixed % base;
}

// Queues the whole content on the socket, one packet per chunk, before the reader starts, so the
// run needs no second thread and each input gives the same reads every time. False when the
// send buffer cannot hold every packet of the input (far beyond the inputs of -max_len=4096).
bool queue_chunks(int fd, std::string_view data, std::uint8_t seed) {
    std::size_t offset = 0;
    for (std::size_t index = 0; offset < data.size(); ++index) {
        std::size_t size = std::min(chunk_size(seed, index), data.size() - offset);
        // After a few hundred small chunks the rest goes in large ones, so that big inputs from a
        // corpus still fit; the reader's buffer always has room for 16 KiB.
        if (index >= 256) size = std::min<std::size_t>(data.size() - offset, 16 * 1024);
        while (::send(fd, data.data() + offset, size, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
            fuzz::fail(FUZZ_TARGET_NAME, "send", std::strerror(errno));
        }
        offset += size;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t seed = bytes[0];
    const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

    // The whole content as one text: the UTF-8 check and the position rule on arbitrary bytes.
    CHECK(mutcontextor::is_valid_utf8(data) == model_utf8(data), data);
    check_parse_position(data);

    // What reading the content must give.
    std::vector<ModelRecord> expected;
    std::optional<std::string> expected_position_error;
    bool expected_read_failure = false;
    bool stopped = false;
    for (const std::string_view line : model_lines(data)) {
        const bool valid = model_utf8(line);
        CHECK(mutcontextor::is_valid_utf8(line) == valid, line);
        const LineOutcome outcome = model_line(line);
        check_parse_vcf_line(line, outcome);
        // Column 6 of every line that has one, kept or not, through the position rule alone.
        const std::vector<std::string_view> columns = split(line, '\t');
        if (columns.size() > 6) check_parse_position(columns[6]);

        // The reader stops at the first invalid line or bad position.
        if (stopped) continue;
        if (!valid) {
            expected_read_failure = stopped = true;
        } else if (outcome.position_error) {
            expected_position_error = outcome.position_error;
            stopped = true;
        } else if (outcome.record) {
            expected.push_back(*outcome.record);
        }
    }

    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) fuzz::fail(FUZZ_TARGET_NAME, "socketpair", std::strerror(errno));
    const int send_buffer = 4 << 20;
    ::setsockopt(sockets[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    const bool queued = queue_chunks(sockets[1], data, seed);
    ::close(sockets[1]);
    if (!queued) {
        ::close(sockets[0]);
        return 0;
    }
    mutcontextor::RecordList list;
    std::optional<mutcontextor::StageFailure> failure;
    std::optional<std::string> position_error;
    try {
        failure = mutcontextor::read_vcf_lines(sockets[0], list);
    } catch (const mutcontextor::InternalError& error) {
        position_error = error.what();
    }
    ::close(sockets[0]);

    if (expected_position_error) {
        CHECK(position_error == "Failed to convert the position text to an integer: " + *expected_position_error,
              data);
        return 0;
    }
    CHECK(!position_error, *position_error);
    CHECK(failure.has_value() == expected_read_failure, data);
    if (failure) CHECK(*failure == mutcontextor::StageFailure::vcf_read, data);
    CHECK(list.records.size() == expected.size(), data);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const mutcontextor::MutationRecord& record = list.records[i];
        const ModelRecord& model = expected[i];
        const mutcontextor::Site& site = list.sites.at(record.site);
        CHECK(list.texts[record.key] == model.key, model.key);
        CHECK(record.position == model.position, model.key);
        CHECK(list.texts[site.build] == model.build, model.build);
        CHECK(list.texts[site.chromosome] == model.chromosome, model.chromosome);
        CHECK(list.texts[record.text] == model.reference, model.reference);
        CHECK(record.alternate == model.alternate, model.key);
        CHECK(record.flipped == model.flipped, model.key);
    }
    return 0;
}
