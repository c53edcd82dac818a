// Chromosome sequence files: where they lie, reading the window around a position, decoding it.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/file_descriptor.hpp"

namespace mutcontextor {

// Byte value of a chromosome sequence file to base letter; values without an entry are a space.
inline constexpr std::array<char, 256> BASE_DECODE_TABLE = [] {
    std::array<char, 256> table{};
    table.fill(' ');
    for (int value = 0; value < 16; ++value) table[value] = "ACGT"[value % 4];
    for (int value = 16; value < 20; ++value) table[value] = 'N';
    return table;
}();

// First byte offset and length of the window of half-width h around the 0-based position p.
struct WindowBounds {
    std::uint64_t start;
    std::uint64_t length;
    bool end_overflows;  // p + h + 1 passes 2^64 - 1: no file can hold such a window
};

constexpr WindowBounds window_bounds(std::uint64_t position, std::uint64_t half_width) noexcept {
    const std::uint64_t start = position >= half_width ? position - half_width : 0;
    const bool overflows = position > UINT64_MAX - half_width - 1 || half_width == UINT64_MAX;
    const std::uint64_t end = overflows ? UINT64_MAX : position + half_width + 1;
    return {start, end - start, overflows};
}

// The chromosome sequence files of one genome build: `ref_genome_path` "/" build "/" chromosome
// ".txt". The build directory is looked up once; every window still opens, reads and closes its
// own chromosome file.
class ChromosomeFiles {
public:
    ChromosomeFiles(std::string_view ref_genome_path, std::string_view build);

    // Reads the window of half-width h around the 0-based position p into `window`.
    std::optional<StageFailure> read_reference_window(std::string_view chromosome, std::uint64_t position,
                                                      std::uint64_t half_width, std::string& window);

private:
    FileDescriptor directory_;
    std::string file_name_;  // chromosome ".txt" of the latest window, empty before the first
};

// Turns window bytes into base letters in place.
void decode_window(std::span<char> window) noexcept;

}  // namespace mutcontextor
