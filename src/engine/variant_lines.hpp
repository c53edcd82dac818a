// The line readers of the engine's three formats: the tab-separated text layout (the same line
// rules as parse_vcf_files), VCF and MAF. Each turns the lines of one piece of a file into
// compact records that refer to the piece's own tables of distinct texts, and counts every line
// or allele it leaves out by its reason.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/page_allocator.hpp"
#include "core/text_table.hpp"
#include "engine/vocabulary.hpp"

namespace mutcontextor::engine {

inline constexpr std::uint8_t flag_flipped = 1;    // the substitution was put on the other strand
inline constexpr std::uint8_t flag_uppercase = 2;  // the alleles are compared and labelled in upper case

// ASCII upper case of one letter; other bytes unchanged.
constexpr char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// One kept variant. Texts are numbers in the tables of the piece it was read in until the
// pieces are merged, then numbers in the run's tables.
struct EngineRecord {
    std::uint64_t position;  // 0-based
    TextId key;
    std::uint32_t site;      // build and chromosome
    TextId reference;        // as read
    char alternate;          // as read
    std::uint8_t flags;
    std::uint16_t line_step;  // lines from the previous record of the piece (or its start) to this one
};
static_assert(sizeof(EngineRecord) == 24);

inline constexpr std::uint16_t step_overflow = 0xFFFF;

// The records and counts of one piece of a file.
struct ParsedPiece {
    std::uint64_t lines = 0;
    TextTable keys, builds, chromosomes, references;
    std::vector<std::pair<TextId, TextId>> sites;  // (build, chromosome)
    std::vector<std::uint64_t> site_records;       // records per site
    std::vector<EngineRecord, PageAllocator<EngineRecord>> records;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> long_steps;  // record ordinal, its step
    std::array<std::uint64_t, reason_count> reasons{};
    std::array<FirstMet, reason_count> first{};  // lines counted from the piece's start
    std::uint64_t bytes = 0;
    std::uint64_t last_record_line = 0;

    std::uint32_t site_of(TextId build, TextId chromosome);

private:
    std::unordered_map<std::uint64_t, std::uint32_t> site_ids_;
};

// The rules that do not depend on one line: which builds exist, and the aliases of build names.
struct ReadingContext {
    std::vector<std::string_view> builds;
    const std::vector<std::pair<std::string, std::string>>* build_aliases;
    bool doublets = false;  // keep doublet records (and MAF DNP rows) for the DBS catalogue
    bool indels = false;    // keep indel records (and MAF INS and DEL rows) for the ID catalogue
};

// Reads the lines of `text` (whole lines) of a file in `source`'s format into `piece`.
void parse_lines(const Source& source, const ReadingContext& context, std::string_view text, ParsedPiece& piece);

// Why a chromosome name cannot name a file, or nullptr when it can.
const char* chromosome_name_problem(std::string_view chromosome) noexcept;

}  // namespace mutcontextor::engine
