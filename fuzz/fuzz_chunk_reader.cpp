// libFuzzer target for the chunk reader: byte ranges of plain and BGZF files, and streams.
//
// The first bytes of the input choose how the file is cut and compressed; the rest is the
// file's content. The content is written to a scratch file, and a BGZF copy of it (blocks of
// chosen sizes, written here with zlib, empty blocks included) to another. Ranges cut at the
// chosen points are read with read_plain_range and read_bgzf_range, and each range's text must
// be exactly the lines a model says it owns: those that start at an offset s with
// begin < s <= end, and the line at 0 when begin is 0 (offsets in the decompressed text at
// block starts for BGZF). Ranges side by side must give back the whole file, as must the
// ranges of plan_plain_ranges and plan_bgzf_ranges, and read_stream over the same bytes,
// plain and gzip, with part of them handed over as a prefix, from a file and from a socket that
// delivers them in packets of chosen sizes.
//
// Input layout: flags, block seed, cut count, then two bytes per cut, a prefix byte, content.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_TARGET_NAME "fuzz_chunk_reader"
#include "check.hpp"
#include "engine/chunk_reader.hpp"

namespace {

using mutcontextor::ChunkRange;
using mutcontextor::Compression;
using mutcontextor::ReadFailure;

constexpr std::uint64_t to_end = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t largest_block_input = 0xff00;  // bgzip's own limit, so BSIZE always fits

// A scratch file, unlinked at once, rewritten for every input.
class ScratchFile {
public:
    ScratchFile() {
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                              "/fuzz_chunk_reader.XXXXXX";
        fd_ = ::mkstemp(pattern.data());
        if (fd_ < 0) fuzz::fail(FUZZ_TARGET_NAME, "mkstemp", std::strerror(errno));
        ::unlink(pattern.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    int fd() const noexcept { return fd_; }

    void write(std::string_view bytes) const {
        if (::ftruncate(fd_, 0) != 0) fuzz::fail(FUZZ_TARGET_NAME, "ftruncate", std::strerror(errno));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fuzz::fail(FUZZ_TARGET_NAME, "pwrite", std::strerror(errno));
            done += static_cast<std::size_t>(n);
        }
    }

    void seek(std::uint64_t offset) const {
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
            fuzz::fail(FUZZ_TARGET_NAME, "lseek", std::strerror(errno));
    }

private:
    int fd_ = -1;
};

// One gzip member holding `input`; with `bgzf`, the BC extra field that holds the member's size
// less one, as bgzip writes it.
void append_member(std::string& out, std::string_view input, int level, bool bgzf) {
    z_stream stream{};
    if (::deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fuzz::fail(FUZZ_TARGET_NAME, "deflateInit2");
    unsigned char extra[6] = {'B', 'C', 2, 0, 0, 0};
    gz_header header{};
    header.os = 255;
    if (bgzf) {
        header.extra = extra;
        header.extra_len = sizeof extra;
        if (::deflateSetHeader(&stream, &header) != Z_OK) fuzz::fail(FUZZ_TARGET_NAME, "deflateSetHeader");
    }
    const std::size_t start = out.size();
    out.resize(start + ::deflateBound(&stream, static_cast<uLong>(input.size())) + 64);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + start);
    stream.avail_out = static_cast<uInt>(out.size() - start);
    if (::deflate(&stream, Z_FINISH) != Z_STREAM_END) fuzz::fail(FUZZ_TARGET_NAME, "deflate");
    out.resize(out.size() - stream.avail_out);
    ::deflateEnd(&stream);
    if (bgzf) {
        const std::size_t size = out.size() - start;
        if (size > 65536 || static_cast<unsigned char>(out[start + 12]) != 'B')
            fuzz::fail(FUZZ_TARGET_NAME, "BGZF block layout");
        out[start + 16] = static_cast<char>((size - 1) & 0xff);
        out[start + 17] = static_cast<char>((size - 1) >> 8);
    }
}

// A small deterministic mixer, so one seed byte gives block sizes that vary from block to block.
std::uint32_t mix(std::uint32_t a, std::uint32_t b) {
    std::uint32_t x = (a + 1) * 2654435761u ^ (b + 0x9e37) * 40503u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    return x ^ (x >> 15);
}

// A BGZF copy of `content`: its block starts (compressed offsets, the last one the file's size)
// and the decompressed offset at each start.
struct Bgzf {
    std::string bytes;
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> text_offsets;
};

Bgzf compress_bgzf(std::string_view content, std::uint8_t block_seed, int level, bool empty_blocks) {
    Bgzf file;
    std::size_t offset = 0;
    for (std::uint32_t index = 0; offset < content.size(); ++index) {
        if (empty_blocks && mix(block_seed, index) % 4 == 0) {
            file.starts.push_back(file.bytes.size());
            file.text_offsets.push_back(offset);
            append_member(file.bytes, {}, level, true);
        }
        // At most about 32 blocks: every block costs the reader a fresh output buffer, and
        // small blocks are no harder than a few.
        const std::size_t size =
            block_seed == 0 ? largest_block_input
                            : std::max<std::size_t>(content.size() / 32, 1 + mix(block_seed, index + 1000) % block_seed);
        const std::size_t take = std::min(size, content.size() - offset);
        file.starts.push_back(file.bytes.size());
        file.text_offsets.push_back(offset);
        append_member(file.bytes, content.substr(offset, take), level, true);
        offset += take;
    }
    // The empty end-of-file block bgzip writes.
    file.starts.push_back(file.bytes.size());
    file.text_offsets.push_back(offset);
    append_member(file.bytes, {}, level, true);
    file.starts.push_back(file.bytes.size());
    file.text_offsets.push_back(offset);
    return file;
}

// The model of line ownership: the text of the lines that start at s with text_begin < s <=
// text_end, and of the line at 0 when the range starts the file.
std::string owned_text(std::string_view content, std::uint64_t text_begin, std::uint64_t text_end,
                       bool starts_file) {
    std::string owned;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t feed = content.find('\n', start);
        const std::size_t next = feed == std::string_view::npos ? content.size() : feed + 1;
        if ((start == 0 && starts_file) || (text_begin < start && start <= text_end))
            owned.append(content.substr(start, next - start));
        start = next;
    }
    return owned;
}

std::string describe(const ReadFailure& failure) {
    return failure.error_number != 0 ? std::strerror(failure.error_number) : failure.description;
}

std::string read_plain(const ScratchFile& file, ChunkRange range, std::uint64_t size) {
    mutcontextor::TextBuffer text = "left over";
    if (auto failure = mutcontextor::read_plain_range(file.fd(), range, size, text))
        fuzz::fail(FUZZ_TARGET_NAME, "read_plain_range failed", describe(*failure));
    return std::string(text);
}

std::string read_bgzf(const ScratchFile& file, ChunkRange range, std::uint64_t size) {
    mutcontextor::TextBuffer text = "left over";
    if (auto failure = mutcontextor::read_bgzf_range(file.fd(), range, size, text))
        fuzz::fail(FUZZ_TARGET_NAME, "read_bgzf_range failed", describe(*failure));
    return std::string(text);
}

// Packet sizes of 1 to 64 bytes from a seed, varying from packet to packet.
std::size_t packet_size(std::uint8_t seed, std::size_t index) {
    const std::size_t base = (seed & 0x3F) + 1;
    return (seed & 0x40) ? base : 1 + mix(seed, static_cast<std::uint32_t>(index)) % base;
}

// A socket whose reads return the bytes after `prefix_size` in packets of chosen sizes, as a
// pipe fed in bursts would; all packets are queued before the read starts. -1 when the send
// buffer cannot hold them.
int packet_stream(std::string_view bytes, std::size_t prefix_size, std::uint8_t seed) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        fuzz::fail(FUZZ_TARGET_NAME, "socketpair", std::strerror(errno));
    const int buffer = 4 << 20;
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::size_t offset = prefix_size;
    for (std::size_t index = 0; offset < bytes.size(); ++index) {
        std::size_t size = std::min(packet_size(seed, index), bytes.size() - offset);
        if (index >= 256) size = std::min<std::size_t>(bytes.size() - offset, 16 * 1024);
        while (::send(ends[1], bytes.data() + offset, size, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            ::close(ends[0]);
            ::close(ends[1]);
            if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return -1;
            fuzz::fail(FUZZ_TARGET_NAME, "send", std::strerror(error));
        }
        offset += size;
    }
    ::close(ends[1]);
    return ends[0];
}

// read_stream over `fd` with the first `prefix_size` bytes as the prefix. Every piece but the
// last ends with a line feed; the pieces together are returned.
std::string stream_from(int fd, std::string_view bytes, std::size_t prefix_size, Compression compression,
                        std::size_t piece, bool& failed) {
    std::string delivered;
    bool open_piece = false;  // a piece without a final line feed was delivered
    std::atomic<bool> cancelled{false};
    std::atomic<std::uint64_t> bytes_read{0};
    auto failure = mutcontextor::read_stream(
        fd, bytes.substr(0, prefix_size), compression, piece, cancelled,
        [&](mutcontextor::TextBuffer& text) {
            CHECK(!open_piece, "a piece after one that did not end with a line feed");
            CHECK(!text.empty(), "an empty piece");
            open_piece = text.back() != '\n';
            delivered.append(text);
        },
        bytes_read);
    failed = failure.has_value();
    if (!failed) CHECK(bytes_read.load() == bytes.size() - prefix_size, "bytes_read");
    return delivered;
}

// read_stream over the file from offset `prefix_size`, with the bytes before it as the prefix.
std::string stream(const ScratchFile& file, std::string_view bytes, std::size_t prefix_size, Compression compression,
                   std::size_t piece, bool& failed) {
    file.seek(prefix_size);
    return stream_from(file.fd(), bytes, prefix_size, compression, piece, failed);
}

// The same through a socket, in packets.
std::string stream_packets(std::string_view bytes, std::size_t prefix_size, std::uint8_t seed,
                           Compression compression, std::size_t piece, bool& failed, bool& sent) {
    const int fd = packet_stream(bytes, prefix_size, seed);
    sent = fd >= 0;
    if (!sent) return {};
    std::string delivered = stream_from(fd, bytes, prefix_size, compression, piece, failed);
    ::close(fd);
    return delivered;
}

void check_partition(const ScratchFile& file, std::string_view content, std::uint64_t size, bool bgzf,
                     const std::vector<ChunkRange>& ranges, const char* what) {
    std::string joined;
    for (const ChunkRange& range : ranges) joined += bgzf ? read_bgzf(file, range, size) : read_plain(file, range, size);
    CHECK(joined == content, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const ScratchFile plain_file, bgzf_file, gzip_file;
    if (size < 3) return 0;
    const std::uint8_t flags = bytes[0];
    const std::uint8_t block_seed = bytes[1];
    const std::size_t cut_count = bytes[2] % 8;
    std::size_t at = 3;
    if (size < at + 2 * cut_count + 1) return 0;
    std::vector<std::uint32_t> cut_values;
    for (std::size_t i = 0; i < cut_count; ++i, at += 2) cut_values.push_back(bytes[at] | (bytes[at + 1] << 8));
    const std::uint8_t prefix_byte = bytes[at++];
    const std::string_view content(reinterpret_cast<const char*>(bytes) + at, size - at);

    const bool last_to_end = flags & 1;
    const int level = flags & 2 ? 0 : 6;
    const bool empty_blocks = flags & 4;
    const bool corrupt = flags & 8;
    const std::size_t piece = 1 + (flags >> 4) * 7;

    // Plain ranges at the chosen cuts (some past the end of the file), each against the model.
    const std::uint64_t plain_size = content.size();
    plain_file.write(content);
    std::vector<std::uint64_t> cuts;
    for (const std::uint32_t value : cut_values) cuts.push_back(value % (plain_size + 3));
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const std::uint64_t begin = cuts[i];
        const std::uint64_t end = i + 1 < cuts.size() ? cuts[i + 1] : to_end;
        CHECK(read_plain(plain_file, {begin, end}, plain_size) == owned_text(content, begin, end, begin == 0), content);
    }
    // ... and side by side from 0: every line once, in order.
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<ChunkRange> ranges;
    std::uint64_t previous = 0;
    for (const std::uint64_t cut : cuts) {
        if (cut == 0 || cut >= plain_size) continue;
        ranges.push_back({previous, cut});
        previous = cut;
    }
    ranges.push_back({previous, last_to_end ? to_end : plain_size});
    check_partition(plain_file, content, plain_size, false, ranges, "plain ranges side by side");
    // Each range reads on by up to a megabyte to finish its last line, and under AddressSanitizer
    // every such buffer is a fresh mapping: keep the planned ranges few.
    const std::uint64_t target = std::max<std::uint64_t>(plain_size / 4, 1 + block_seed % 97);
    const std::vector<ChunkRange> planned = mutcontextor::plan_plain_ranges(0, to_end, plain_size, target);
    CHECK(!planned.empty() && planned.front().begin == 0, "plan_plain_ranges start");
    for (std::size_t i = 0; i + 1 < planned.size(); ++i)
        CHECK(planned[i].end == planned[i + 1].begin && planned[i].begin < planned[i].end, "plan_plain_ranges gap");
    CHECK(planned.back().end == plain_size, "plan_plain_ranges end");
    check_partition(plain_file, content, plain_size, false, planned, "plan_plain_ranges");

    // The BGZF copy: ranges between chosen block starts, each against the model.
    const Bgzf bgzf = compress_bgzf(content, block_seed, level, empty_blocks);
    const std::uint64_t bgzf_size = bgzf.bytes.size();
    bgzf_file.write(bgzf.bytes);
    CHECK(mutcontextor::is_bgzf_header(bgzf.bytes), "is_bgzf_header on a BGZF file");
    std::vector<std::size_t> block_cuts;
    for (const std::uint32_t value : cut_values) block_cuts.push_back(value % bgzf.starts.size());
    for (std::size_t i = 0; i < block_cuts.size(); ++i) {
        const std::size_t first = block_cuts[i];
        const bool to_last = i + 1 == block_cuts.size();
        const std::size_t last = to_last ? bgzf.starts.size() - 1 : block_cuts[i + 1];
        const ChunkRange range{bgzf.starts[first], to_last && last_to_end ? to_end : bgzf.starts[last]};
        const std::string expected =
            owned_text(content, bgzf.text_offsets[first], bgzf.text_offsets[last], range.begin == 0);
        CHECK(read_bgzf(bgzf_file, range, bgzf_size) == expected, content);
    }
    std::sort(block_cuts.begin(), block_cuts.end());
    block_cuts.erase(std::unique(block_cuts.begin(), block_cuts.end()), block_cuts.end());
    ranges.clear();
    previous = 0;
    for (const std::size_t cut : block_cuts) {
        if (cut == 0) continue;
        ranges.push_back({previous, bgzf.starts[cut]});
        previous = bgzf.starts[cut];
    }
    ranges.push_back({previous, last_to_end ? to_end : bgzf_size});
    check_partition(bgzf_file, content, bgzf_size, true, ranges, "BGZF ranges side by side");
    std::vector<ChunkRange> bgzf_planned;
    if (auto failure = mutcontextor::plan_bgzf_ranges(bgzf_file.fd(), 0, to_end, bgzf_size, std::max<std::uint64_t>(bgzf_size / 4, target), bgzf_planned))
        fuzz::fail(FUZZ_TARGET_NAME, "plan_bgzf_ranges failed", describe(*failure));
    CHECK(!bgzf_planned.empty() && bgzf_planned.front().begin == 0, "plan_bgzf_ranges start");
    for (std::size_t i = 0; i < bgzf_planned.size(); ++i) {
        const ChunkRange& range = bgzf_planned[i];
        CHECK(std::binary_search(bgzf.starts.begin(), bgzf.starts.end(), range.end), "plan_bgzf_ranges: not a block");
        if (i + 1 < bgzf_planned.size()) CHECK(range.end == bgzf_planned[i + 1].begin, "plan_bgzf_ranges gap");
    }
    CHECK(bgzf_planned.back().end == bgzf_size, "plan_bgzf_ranges end");
    check_partition(bgzf_file, content, bgzf_size, true, bgzf_planned, "plan_bgzf_ranges");

    // Streams: plain, one gzip member, and the BGZF copy (many members), each with a prefix.
    bool failed = false;
    std::string streamed = stream(plain_file, content, prefix_byte % (plain_size + 1), Compression::plain, piece, failed);
    CHECK(!failed && streamed == content, "plain stream");
    streamed = stream(bgzf_file, bgzf.bytes, prefix_byte % (bgzf_size + 1), Compression::bgzip, piece, failed);
    CHECK(!failed && streamed == content, "BGZF stream");
    std::string gzip;
    append_member(gzip, content, level, false);
    gzip_file.write(gzip);
    streamed = stream(gzip_file, gzip, prefix_byte % (gzip.size() + 1), Compression::gzip, piece, failed);
    CHECK(!failed && streamed == content, "gzip stream");
    // Plain and gzip again through a socket, so that reads end at chosen packet boundaries: line
    // feeds, CR-LF pairs and compressed blocks are cut across reads.
    bool sent = false;
    streamed = stream_packets(content, prefix_byte % (plain_size + 1), block_seed, Compression::plain, piece, failed,
                              sent);
    if (sent) CHECK(!failed && streamed == content, "plain stream in packets");
    streamed = stream_packets(gzip, prefix_byte % (gzip.size() + 1), block_seed, Compression::gzip, piece, failed, sent);
    if (sent) CHECK(!failed && streamed == content, "gzip stream in packets");

    if (corrupt) {
        // One damaged byte: the readers may fail, but must not crash, and what they deliver
        // without failing is still whole lines of the right size.
        std::string damaged = bgzf.bytes;
        const std::size_t where = (cut_values.empty() ? prefix_byte : cut_values.front()) % damaged.size();
        damaged[where] = static_cast<char>(damaged[where] ^ (prefix_byte | 1));
        bgzf_file.write(damaged);
        std::vector<ChunkRange> damaged_ranges;
        if (!mutcontextor::plan_bgzf_ranges(bgzf_file.fd(), 0, to_end, damaged.size(), target, damaged_ranges)) {
            for (const ChunkRange& range : damaged_ranges) {
                mutcontextor::TextBuffer text;
                (void)mutcontextor::read_bgzf_range(bgzf_file.fd(), range, damaged.size(), text);
            }
        }
        (void)stream(bgzf_file, damaged, prefix_byte % (damaged.size() + 1), Compression::bgzip, piece, failed);
        // The content itself as a compressed file.
        plain_file.write(content);
        std::vector<ChunkRange> raw_ranges;
        if (!mutcontextor::plan_bgzf_ranges(plain_file.fd(), 0, to_end, plain_size, target, raw_ranges)) {
            for (const ChunkRange& range : raw_ranges) {
                mutcontextor::TextBuffer text;
                (void)mutcontextor::read_bgzf_range(plain_file.fd(), range, plain_size, text);
            }
        }
        (void)stream(plain_file, content, prefix_byte % (plain_size + 1), Compression::gzip, piece, failed);
    }
    return 0;
}
