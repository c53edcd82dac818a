// libFuzzer target for the window-to-label path: window bounds, the positioned read from a
// chromosome sequence file, decoding, orientation, the flank cut and the label, plus strand
// normalisation of arbitrary allele texts. Each step is checked against a direct statement of
// its rule written here.
//
// Input layout: one flag byte (bit 0 flipped, bit 1 wide position and half-width, bits 2-3 the
// alternate base, bits 4-6 the length of the reference text), then the position and half-width
// (2 + 1 bytes, or 8 + 8 when wide), then the reference text, then the file content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#define FUZZ_TARGET_NAME "fuzz_window_label"
#include "check.hpp"
#include "core/errors.hpp"
#include "core/reference.hpp"

namespace {

class Input {
public:
    Input(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    std::uint64_t take_number(std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | take_byte();
        return value;
    }

    std::uint8_t take_byte() { return offset_ < size_ ? bytes_[offset_++] : 0; }

    std::string_view take_text(std::size_t length) {
        length = std::min(length, size_ - offset_);
        const std::string_view text(reinterpret_cast<const char*>(bytes_) + offset_, length);
        offset_ += length;
        return text;
    }

    std::string_view rest() { return take_text(size_ - offset_); }

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

char decode(unsigned char byte) {
    if (byte < 16) return "ACGT"[byte % 4];
    if (byte < 20) return 'N';
    return ' ';
}

char complement(char c) {
    switch (c) {
        case 'A': return 'T';
        case 'C': return 'G';
        case 'G': return 'C';
        case 'T': return 'A';
        default: return c;
    }
}

std::string reverse_complement(std::string_view text) {
    std::string out(text.rbegin(), text.rend());
    for (char& c : out) c = complement(c);
    return out;
}

// The scratch reference tree: <dir>/GRCh38/1.txt, rewritten for every input.
struct ScratchReference {
    std::string root;
    std::string file;
    std::optional<mutcontextor::ChromosomeFiles> files;

    ScratchReference() {
        char pattern[] = "/tmp/mutcontextor-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) fuzz::fail(FUZZ_TARGET_NAME, "mkdtemp", std::strerror(errno));
        root = pattern;
        if (::mkdir((root + "/GRCh38").c_str(), 0700) != 0) fuzz::fail(FUZZ_TARGET_NAME, "mkdir", std::strerror(errno));
        file = root + "/GRCh38/1.txt";
        write("");
        files.emplace(root, "GRCh38");
        std::atexit([] { instance().remove(); });
    }

    void write(std::string_view content) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) fuzz::fail(FUZZ_TARGET_NAME, "open scratch file", std::strerror(errno));
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
            if (wrote < 0) fuzz::fail(FUZZ_TARGET_NAME, "write scratch file", std::strerror(errno));
            done += static_cast<std::size_t>(wrote);
        }
        ::close(fd);
    }

    void remove() {
        ::unlink(file.c_str());
        ::rmdir((root + "/GRCh38").c_str());
        ::rmdir(root.c_str());
    }

    static ScratchReference& instance() {
        static ScratchReference* reference = new ScratchReference;
        return *reference;
    }
};

// normalise_substitution on arbitrary allele texts.
void check_normalise(std::string_view reference, std::string_view alternate) {
    std::string storage;
    const mutcontextor::NormalisedSubstitution result =
        mutcontextor::normalise_substitution(reference, alternate, storage);
    const bool alternate_is_base = alternate == "A" || alternate == "C" || alternate == "G" || alternate == "T";
    CHECK(mutcontextor::is_base(alternate) == alternate_is_base, alternate);
    const bool flipped = (reference == "A" || reference == "G") && alternate_is_base;
    CHECK(result.flipped == flipped, reference);
    std::string expected_reference(reference);
    for (char& c : expected_reference) c = c == 'A' ? 'T' : c == 'G' ? 'C' : c;
    CHECK(result.reference == expected_reference, reference);
    CHECK(result.alternate == (flipped ? std::string(1, complement(alternate[0])) : std::string(alternate)), alternate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Input input(bytes, size);
    const std::uint8_t flags = input.take_byte();
    const bool flipped = flags & 1;
    const bool wide = flags & 2;
    const char alternate = "ACGT"[(flags >> 2) & 3];
    const std::size_t reference_length = (flags >> 4) & 7;
    std::uint64_t position = wide ? input.take_number(8) : input.take_number(2);
    const std::uint64_t half_width = wide ? input.take_number(8) : input.take_number(1);
    const std::string_view reference = input.take_text(reference_length);
    const std::string_view content = input.rest();
    // Narrow positions mostly fall inside the file.
    if (!wide) position %= content.size() + 2;

    check_normalise(reference, std::string_view(&alternate, 1));
    check_normalise(reference, reference);

    // Window bounds: start stops at zero, the end is p + h + 1 unless that passes 2^64 - 1.
    const mutcontextor::WindowBounds bounds = mutcontextor::window_bounds(position, half_width);
    const std::uint64_t expected_start = position >= half_width ? position - half_width : 0;
    const unsigned __int128 end = static_cast<unsigned __int128>(position) + half_width + 1;
    CHECK(bounds.start == expected_start, {});
    CHECK(bounds.end_overflows == (end > UINT64_MAX), {});
    if (!bounds.end_overflows) CHECK(bounds.length == static_cast<std::uint64_t>(end) - expected_start, {});

    // The positioned read of the window from a file holding `content`.
    ScratchReference& scratch = ScratchReference::instance();
    scratch.write(content);
    std::string window = "stale";
    const std::optional<mutcontextor::StageFailure> failure =
        scratch.files->read_reference_window("1", position, half_width, window);
    if (expected_start > static_cast<std::uint64_t>(INT64_MAX)) {
        CHECK(failure == mutcontextor::StageFailure::bytes_seek, {});
        return 0;
    }
    if (bounds.end_overflows || end > content.size()) {
        CHECK(failure == mutcontextor::StageFailure::bytes_read, {});
        return 0;
    }
    CHECK(!failure, {});
    const std::uint64_t length = bounds.length;
    CHECK(window == content.substr(expected_start, length), {});
    // A chromosome name that would leave the build directory never opens.
    std::string unused;
    CHECK(scratch.files->read_reference_window("../GRCh38/1", position, half_width, unused) ==
              mutcontextor::StageFailure::bytes_open,
          {});

    // Decoding, one letter per byte.
    std::string decoded(window);
    mutcontextor::decode_window(decoded);
    CHECK(decoded.size() == window.size(), {});
    for (std::size_t i = 0; i < window.size(); ++i)
        CHECK(decoded[i] == decode(static_cast<unsigned char>(window[i])), {});

    // Orientation: the reverse complement when flipped, and twice is the identity (also on raw bytes).
    std::string oriented(decoded);
    mutcontextor::orient_window(oriented, flipped);
    CHECK(oriented == (flipped ? reverse_complement(decoded) : decoded), decoded);
    std::string twice(oriented);
    mutcontextor::orient_window(twice, flipped);
    CHECK(twice == decoded, decoded);
    std::string raw_twice(window);
    mutcontextor::orient_window(raw_twice, true);
    mutcontextor::orient_window(raw_twice, true);
    CHECK(raw_twice == window, {});

    // The variant's base: at offset p of the file, so index p - start before orientation.
    const std::size_t raw_index = static_cast<std::size_t>(position - expected_start);
    CHECK(raw_index < length, {});
    const std::size_t index = mutcontextor::variant_index_in_window(position, expected_start, oriented.size(), flipped);
    CHECK(index == (flipped ? length - 1 - raw_index : raw_index), {});
    if (position >= half_width) CHECK(index == half_width && length == 2 * half_width + 1, {});
    CHECK(oriented[index] == (flipped ? complement(decoded[raw_index]) : decoded[raw_index]), decoded);

    // Flanks: everything but the variant's base, the bases before it on the left.
    const mutcontextor::Flanks flanks = mutcontextor::split_flanks(oriented, index);
    CHECK(flanks.left.size() == index && flanks.right.size() == length - 1 - index, oriented);
    CHECK(std::string(flanks.left) + oriented[index] + std::string(flanks.right) == oriented, oriented);
    const std::string_view before = std::string_view(decoded).substr(0, raw_index);
    const std::string_view after = std::string_view(decoded).substr(raw_index + 1);
    CHECK(flanks.left == (flipped ? reverse_complement(after) : std::string(before)), oriented);
    CHECK(flanks.right == (flipped ? reverse_complement(before) : std::string(after)), oriented);

    // The label: left "[" reference ">" alternate "]" right.
    std::string label = "stale";
    const std::string_view alternate_text(&alternate, 1);
    mutcontextor::format_context_label(flanks.left, reference, alternate_text, flanks.right, label);
    CHECK(label.size() == length - 1 + reference.size() + alternate_text.size() + 3, label);
    CHECK(label == std::string(flanks.left) + "[" + std::string(reference) + ">" + alternate + "]" +
                       std::string(flanks.right),
          label);
    return 0;
}
