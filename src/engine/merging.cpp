// Merging the pieces in input order (see merging.hpp).
#include "engine/merging.hpp"

#include <atomic>

#include "core/errors.hpp"
#include "engine/threads.hpp"

namespace mutcontextor::engine {

// Merges the pieces' tables and counts in input order, and plans where every record goes.
void merge_tables(const Request& request, std::vector<ReadOutcome>& outcomes, const std::vector<Job>& jobs,
                  Merged& merged, std::vector<PieceMap>& maps, Result& result) {
    maps.resize(outcomes.size());
    std::vector<std::uint64_t> source_lines(request.sources.size(), 0);
    // Keyed by the merged build and chromosome ids, so pieces that number the same pair
    // differently still share one site.
    std::map<std::pair<TextId, TextId>, std::uint32_t> site_ids;
    for (std::size_t j = 0; j < outcomes.size(); ++j) {
        ParsedPiece& piece = outcomes[j].piece;
        PieceMap& map = maps[j];
        const std::size_t source = jobs[j].source;
        merged.job_sources.push_back(source);
        // Taken before this piece's records are added, so it is the run-wide ordinal of the
        // piece's first record: pieces of 3 and 2 records start at 0 and 3.
        merged.job_starts.push_back(merged.record_count);
        merged.job_line_offsets.push_back(source_lines[source]);
        // Gives, for each id local to the piece, the id of the same text in the merged table.
        auto remap = [](const TextTable& from, TextTable& to) {
            std::vector<TextId> ids(from.size());
            for (TextId id = 0; id < from.size(); ++id) ids[id] = to.intern(from[id]);
            return ids;
        };
        map.keys = remap(piece.keys, merged.keys);
        map.references = remap(piece.references, merged.references);
        const auto builds = remap(piece.builds, merged.builds);
        const auto chromosomes = remap(piece.chromosomes, merged.chromosomes);
        map.sites.resize(piece.sites.size());
        for (std::size_t s = 0; s < piece.sites.size(); ++s) {
            const std::pair<TextId, TextId> site{builds[piece.sites[s].first], chromosomes[piece.sites[s].second]};
            auto [found, added] = site_ids.try_emplace(site, static_cast<std::uint32_t>(merged.sites.size()));
            if (added) merged.sites.push_back(site);
            map.sites[s] = found->second;
        }
        // Ordinals here count from the piece's start, so they are shifted by the records before
        // it; this must precede the addition below.
        for (const auto& [ordinal, step] : piece.long_steps) merged.long_steps.emplace(merged.record_count + ordinal, step);
        merged.record_count += piece.records.size();
        auto& reasons = result.reasons[source];
        auto& first = result.first[source];
        for (std::size_t r = 0; r < reason_count; ++r) {
            reasons[r] += piece.reasons[r];
            if (piece.first[r].line != 0 && first[r].line == 0)
                first[r] = FirstMet{piece.first[r].line + source_lines[source], std::move(piece.first[r].text)};
        }
        result.statistics[source][static_cast<std::size_t>(Statistic::lines)] += piece.lines;
        // Advanced only after the offsets above have used the lines before this piece.
        source_lines[source] += piece.lines;
    }
    // A record's ordinal is stored in 32 bits when the records are moved.
    if (merged.record_count > UINT32_MAX) throw InternalError("more than 2^32 variants in one run");
    // Each site's records: those of the first piece, then the next piece's, and so on.
    merged.site_starts.assign(merged.sites.size() + 1, 0);
    // Counts go one slot up, so that the running sum below turns them into starts: sites of 3 and
    // 4 records give 0, 3, 7, the last being the total.
    for (std::size_t j = 0; j < outcomes.size(); ++j)
        for (std::size_t s = 0; s < maps[j].sites.size(); ++s)
            merged.site_starts[maps[j].sites[s] + 1] += outcomes[j].piece.site_records[s];
    for (std::size_t s = 0; s < merged.sites.size(); ++s) merged.site_starts[s + 1] += merged.site_starts[s];
    // The next free place of each site; a copy, because the starts themselves must stay as they
    // are.
    std::vector<std::uint64_t> fill(merged.site_starts.begin(), merged.site_starts.end() - 1);
    for (std::size_t j = 0; j < outcomes.size(); ++j) {
        PieceMap& map = maps[j];
        map.cursors.resize(map.sites.size());
        for (std::size_t s = 0; s < map.sites.size(); ++s) {
            // Reserves a range of the site for this piece. If two pieces hold 2 and 1 records of a
            // site starting at 0, their cursors are 0 and 2, so no ranges overlap.
            map.cursors[s] = fill[map.sites[s]];
            fill[map.sites[s]] += outcomes[j].piece.site_records[s];
        }
    }
}

// Moves every piece's records to their places in the run's records, in threads, freeing each
// piece once it is moved: the run's array fills as the pieces empty.
void group_by_site(const Request& request, std::vector<ReadOutcome>& outcomes, std::vector<PieceMap>& maps,
                   Merged& merged, unsigned threads, Progress& progress) {
    merged.records.resize(merged.record_count);
    merged.line_steps.resize(merged.record_count);
    const bool few_sources = request.sources.size() < many_sources;
    std::atomic<std::size_t> next_piece{0};
    run_threads(std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(outcomes.size(), 1))),
                progress, [&](unsigned) {
                    // The atomic counter hands each piece to one thread, whatever order they
                    // finish in.
                    for (std::size_t j; (j = next_piece.fetch_add(1)) < outcomes.size();) {
                        ParsedPiece& piece = outcomes[j].piece;
                        PieceMap& map = maps[j];
                        const std::uint64_t first = merged.job_starts[j];
                        // From `many_sources` sources on, records carry that value instead of
                        // their own source; the ordinal, with the job starts and sources, still
                        // leads to it.
                        const auto source =
                            few_sources ? static_cast<std::uint16_t>(merged.job_sources[j]) : many_sources;
                        for (std::size_t i = 0; i < piece.records.size(); ++i) {
                            const EngineRecord& record = piece.records[i];
                            // Needs no lock, since the cursors of different pieces cover disjoint
                            // ranges; advancing the cursor keeps the piece's order within the
                            // site.
                            merged.records[map.cursors[record.site]++] =
                                SiteRecord{record.position, static_cast<std::uint32_t>(first + i),
                                           map.keys[record.key], map.references[record.reference],
                                           record.alternate, record.flags, source};
                            // Indexed by ordinal, in input order, unlike the records, which are
                            // placed by site.
                            merged.line_steps[first + i] = record.line_step;
                        }
                        // Only after the loop, which reads both; the piece's start stays in
                        // `merged`.
                        piece = ParsedPiece();
                        map = PieceMap();
                    }
                });
}

}  // namespace mutcontextor::engine
