// The scan: each site's records sorted by position and visited once, in that order, against its
// chromosome file; each visited variant checked against the reference, then counted into the
// catalogue (the classifiers of sbs.hpp and the kinds that join it) or labelled.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/label_cache.hpp"
#include "core/text_table.hpp"
#include "engine/doublets.hpp"
#include "engine/merging.hpp"
#include "engine/reference_files.hpp"
#include "engine/vocabulary.hpp"

namespace mutcontextor::engine {

constexpr std::uint64_t none = UINT64_MAX;

// The first record a reason was met at in a source, and its site.
struct FirstRecord {
    std::uint64_t number = none;
    std::uint32_t site = 0;
};

// A doublet or indel record of a site being scanned, without the bases its alleles share, the
// form its copies are compared in (so that a VCF's indel, with its leading base, and a MAF's,
// without, are one).
struct KindEntry {
    std::uint64_t position;
    std::uint64_t number;
    TextId key;
    char kind;
    bool mine;          // of the site being scanned, at `slot`
    std::uint64_t slot;
    std::string_view reference, alternate;
};

// A variant counted once the strand is known: its slot in the run's records, and its class's row
// with the top bit set when its reference base was a purine.
struct DeferredVisit {
    std::uint64_t slot;
    std::uint32_t row_and_purine;
};
inline constexpr std::uint32_t deferred_purine = std::uint32_t{1} << 31;

// One scan thread's counts, merged after the scan.
struct ScanTally {
    std::vector<std::array<std::uint64_t, reason_count>> reasons;
    std::vector<std::array<std::uint64_t, statistic_count>> statistics;
    std::vector<std::array<FirstRecord, reason_count>> first_record;
    std::vector<std::int64_t> counts;  // a private catalogue, when small enough
    std::vector<std::int64_t> dbs_counts, id_counts;  // class * keys + key, when asked for
    std::vector<Pairing> roles;                       // of the site's records, when substitutions pair
    std::optional<SubstitutionPairer> pairer;
    // Of the site's records, by slot: 1 for a copy of a variant met before that the check at each
    // record does not see (doublets, indels, copies under another name of the chromosome); empty
    // when the site has none to look for.
    std::vector<std::uint8_t> duplicates;
    std::vector<KindEntry> kind_entries;
    TextTable labels;
    LabelCache label_cache;
    // The normalised form of each reference text met, by its reference code (reference id * 2 +
    // upper case); one entry per code of the run's references.
    std::vector<std::optional<std::string>> normalised_references;
    // Sites scanned before the strand was ready: each site and where its visits begin, in position order.
    std::vector<DeferredVisit> deferred;
    std::vector<std::pair<std::size_t, std::size_t>> deferred_sites;
};

// Annotate: what a kept record's row is. A paired doublet is one row, at its first substitution
// (whose label slot holds the distance to its partner's slot); the partner has no row.
enum class RowKind : std::uint8_t { sbs, doublet, indel, pair_first, pair_second };

struct ScanShared {
    const Request& request;
    Merged& merged;
    const std::vector<SiteFile>& files;
    std::vector<std::uint32_t> site_threads;  // the thread that scanned each site
    std::vector<TextId> labels;              // annotate: per slot of the run's records, its label in its thread's table
    std::vector<std::uint8_t> skipped;       // per record number: 0 kept, else the scan reason + 1
    std::vector<RowKind> row_kinds;          // annotate with doublets or indels: per record number
    std::vector<std::int64_t> counts;        // the merged catalogue
    // The catalogue all threads count into, when one per thread would be too large.
    std::unique_ptr<std::atomic<std::int64_t>[]> shared_counts;
    bool private_counts = false;
    std::size_t key_count = 0;
    std::size_t class_count = 0;
    std::uint64_t half_width = 0;
};

// Sorts a site's records by position, ties in input order, before it is scanned.
void sort_site(ScanShared& shared, std::size_t site);

// Scans one site on thread `thread`. `group` is the sites read from its chromosome file (itself
// among them: "chr1" and "1" of one build are two sites and one file), every one sorted by
// sort_site, none scanned on another thread meanwhile. `reference_bytes` is the scanning thread's
// buffer for the chromosome files.
std::optional<RunFailure> scan_site(ScanShared& shared, ScanTally& tally, TextBuffer& reference_bytes,
                                    std::size_t site, std::span<const std::size_t> group, unsigned thread,
                                    Progress& progress);

// Counts the visits of the sites scanned before the strand was ready, now that it is.
void count_deferred(ScanShared& shared, ScanTally& tally);

// Whether a run keeps doublets and indels (asked for: annotate rows them, the other modes count
// them), and whether it counts them into catalogues.
inline bool keeps_doublets(const Request& request) noexcept { return request.doublets; }
inline bool keeps_indels(const Request& request) noexcept { return request.indels; }
inline bool counts_doublets(const Request& request) noexcept { return request.doublets && request.mode != Mode::annotate; }
inline bool counts_indels(const Request& request) noexcept { return request.indels && request.mode != Mode::annotate; }


}  // namespace mutcontextor::engine
