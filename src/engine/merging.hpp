// Merging the pieces in input order: the run's tables of distinct texts, and its records grouped
// by site (build and chromosome), each site's records in input order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/page_allocator.hpp"
#include "core/text_table.hpp"
#include "engine/reading.hpp"
#include "engine/vocabulary.hpp"

namespace mutcontextor::engine {

// What the scan needs of a record, with the record's number (its place in input order) and its
// source. The run keeps its records in this form, grouped by site.
struct SiteRecord {
    std::uint64_t position;
    std::uint32_t number;
    TextId key;
    TextId reference;
    char alternate;
    std::uint8_t flags;
    std::uint16_t source;  // many_sources: look it up by the record's number
};
static_assert(sizeof(SiteRecord) == 24);
constexpr std::uint16_t many_sources = 0xFFFF;

// The run's tables of distinct texts and its records: grouped by site, and within a site in
// input order until the scan sorts them by position.
struct Merged {
    TextTable keys, builds, chromosomes, references;
    std::vector<std::pair<TextId, TextId>> sites;
    std::uint64_t record_count = 0;
    std::vector<SiteRecord, FillLaterAllocator<SiteRecord>> records;
    std::vector<std::uint64_t> site_starts;  // where each site's records begin in `records`
    std::vector<std::uint16_t, FillLaterAllocator<std::uint16_t>> line_steps;  // by record number
    std::vector<std::size_t> job_sources;            // per job
    std::vector<std::uint64_t> job_starts;           // number of the first record of each job
    std::vector<std::uint64_t> job_line_offsets;     // lines of the earlier jobs of the same source
    std::map<std::uint64_t, std::uint64_t> long_steps;  // record number, its step

    std::size_t job_of(std::uint64_t number) const {
        return static_cast<std::size_t>(std::upper_bound(job_starts.begin(), job_starts.end(), number) -
                                        job_starts.begin()) - 1;
    }

    std::size_t source_of(const SiteRecord& record) const {
        return record.source != many_sources ? record.source : job_sources[job_of(record.number)];
    }

    std::uint64_t step_of(std::uint64_t number) const {
        const std::uint16_t step = line_steps[number];
        if (step != step_overflow) return step;
        return long_steps.at(number);
    }

    // The line of a record within its source.
    std::uint64_t line_of(std::uint64_t number) const {
        const std::size_t job = job_of(number);
        std::uint64_t line = job_line_offsets[job];
        for (std::uint64_t r = job_starts[job]; r <= number; ++r) line += step_of(r);
        return line;
    }
};

// How the texts and sites of one piece map to the run's, and where its records of each site go.
struct PieceMap {
    std::vector<TextId> keys, references;
    std::vector<std::uint32_t> sites;
    std::vector<std::uint64_t> cursors;  // per site of the piece: the next slot in the run's records
};

// Merges the pieces' tables and counts in input order, and plans where every record goes.
void merge_tables(const Request& request, std::vector<ReadOutcome>& outcomes, const std::vector<Job>& jobs,
                  Merged& merged, std::vector<PieceMap>& maps, Result& result);

// Moves every piece's records to their places in the run's records, in threads, freeing each
// piece once it is moved: the run's array fills as the pieces empty.
void group_by_site(const Request& request, std::vector<ReadOutcome>& outcomes, std::vector<PieceMap>& maps,
                   Merged& merged, unsigned threads, Progress& progress);

}  // namespace mutcontextor::engine
