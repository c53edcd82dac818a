// The engine's run: pieces of the variant files read in threads, merged in input order, then the
// chromosomes scanned in parallel, each file opened once, read front to back, and its variants
// visited in position order. One function per phase; `run` calls them in turn.
#include "engine/engine.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "engine/annotation.hpp"
#include "engine/dbs.hpp"
#include "engine/indel.hpp"
#include "engine/merging.hpp"
#include "engine/reading.hpp"
#include "engine/reference_files.hpp"
#include "engine/scan.hpp"
#include "engine/threads.hpp"

namespace mutcontextor::engine {

namespace {

// Reads the pieces of every file, in threads, into `outcomes` (one per job).
std::optional<RunFailure> read_sources(const Request& request, unsigned threads, Progress& progress,
                                       std::vector<Job>& jobs, std::vector<ReadOutcome>& outcomes) {
    std::vector<FileDescriptor> streams(request.sources.size());
    if (auto failure = plan_jobs(request, jobs, streams)) return failure;
    ReadingContext context{{}, &request.build_aliases, keeps_doublets(request), keeps_indels(request)};
    for (const std::string& build : request.builds) context.builds.push_back(build);
    outcomes.resize(jobs.size());
    std::atomic<std::size_t> next_job{0};
    const unsigned readers = std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(jobs.size(), 1)));
    std::vector<TextBuffer> buffers(readers);
    run_threads(readers, progress, [&](unsigned thread) {
        for (std::size_t j; (j = next_job.fetch_add(1)) < jobs.size();) {
            if (progress.cancelled.load()) return;
            read_job(request, context, jobs[j], streams[jobs[j].source], progress, buffers[thread], outcomes[j]);
        }
    });
    if (progress.cancelled.load()) return RunFailure{EINTR, {}, {}};
    for (const ReadOutcome& outcome : outcomes)
        if (outcome.failure) return outcome.failure;
    return std::nullopt;
}

// Lines that cannot be read end a run before the reference is touched, except a check.
bool unreadable_lines(const Request& request, const Result& result) {
    if (request.mode == Mode::check) return false;
    for (const auto& reasons : result.reasons)
        for (const Reason fatal : {Reason::not_utf8, Reason::bad_position, Reason::bad_chromosome})
            if (reasons[static_cast<std::size_t>(fatal)] != 0) return true;
    return false;
}

// What the scan threads share, and where a catalogue is counted: one private catalogue per
// thread while they are small, else one catalogue of atomic counts.
ScanShared prepare_scan(const Request& request, Merged& merged, const std::vector<SiteFile>& files,
                        unsigned threads) {
    ScanShared shared{request, merged, files, {}, {}, {}, {}, {}, {}, false, merged.keys.size(), 0, request.context / 2};
    shared.site_threads.assign(merged.sites.size(), 0);
    shared.skipped.assign(merged.record_count, 0);
    if (request.mode == Mode::annotate) shared.labels.assign(merged.record_count, 0);
    if (request.mode == Mode::annotate && (keeps_doublets(request) || keeps_indels(request)))
        shared.row_kinds.assign(merged.record_count, RowKind::sbs);
    if (request.mode == Mode::catalogue) {
        shared.class_count = sbs_class_count(shared.half_width) * (request.strand.enabled ? counted_states : 1);
        const std::size_t cells = shared.class_count * shared.key_count;
        shared.private_counts = cells * threads * sizeof(std::int64_t) <= (std::size_t{256} << 20);
        if (!shared.private_counts) shared.shared_counts = std::make_unique<std::atomic<std::int64_t>[]>(cells);
    }
    return shared;
}

// The sites of each chromosome file, in site order: "chr1" and "1" of one build are two sites
// read from one file, scanned together so that a variant given under both names counts once. A
// site without a file is a group of its own.
std::vector<std::vector<std::size_t>> file_groups(const std::vector<SiteFile>& files) {
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::string_view, std::size_t> group_of;
    for (std::size_t s = 0; s < files.size(); ++s) {
        if (files[s].missing) {
            groups.push_back({s});
            continue;
        }
        auto [found, added] = group_of.try_emplace(files[s].path, groups.size());
        if (added) groups.emplace_back();
        groups[found->second].push_back(s);
    }
    return groups;
}

// Scans every site in threads, a file's sites together on one thread, the largest first so that
// the last to finish is a small one. A reference failure is reported for the first site in input
// order that has one.
std::optional<RunFailure> scan_sites(ScanShared& shared, std::size_t sources, unsigned threads, Progress& progress,
                                     std::vector<ScanTally>& tallies) {
    const Merged& merged = shared.merged;
    const std::vector<std::vector<std::size_t>> groups = file_groups(shared.files);
    std::vector<std::uint64_t> records_in(groups.size(), 0);
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (const std::size_t s : groups[g]) records_in[g] += merged.site_starts[s + 1] - merged.site_starts[s];
    std::vector<std::size_t> group_order(groups.size());
    for (std::size_t g = 0; g < group_order.size(); ++g) group_order[g] = g;
    std::stable_sort(group_order.begin(), group_order.end(),
                     [&](std::size_t a, std::size_t b) { return records_in[a] > records_in[b]; });
    const unsigned scan_threads =
        std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(group_order.size(), 1)));
    tallies.resize(scan_threads);
    for (ScanTally& tally : tallies) {
        tally.reasons.assign(sources, {});
        tally.statistics.assign(sources, {});
        tally.first_record.assign(sources, {});
        if (shared.private_counts) tally.counts.assign(shared.class_count * shared.key_count, 0);
        tally.normalised_references.resize(merged.references.size() * 2);
        if (counts_doublets(shared.request)) tally.dbs_counts.assign(dbs_class_count * shared.key_count, 0);
        if (counts_indels(shared.request)) tally.id_counts.assign(indel_class_count * shared.key_count, 0);
        if (keeps_doublets(shared.request) && shared.request.pair_substitutions) tally.pairer.emplace();
    }
    std::vector<std::optional<RunFailure>> failures(merged.sites.size());
    std::atomic<std::size_t> next_group{0};
    run_threads(scan_threads, progress, [&](unsigned thread) {
        TextBuffer reference_bytes;  // freed when the thread's last chromosome is done
        for (std::size_t i; (i = next_group.fetch_add(1)) < group_order.size();) {
            const std::vector<std::size_t>& group = groups[group_order[i]];
            for (const std::size_t site : group) sort_site(shared, site);
            for (const std::size_t site : group) {
                if (progress.cancelled.load()) return;
                failures[site] = scan_site(shared, tallies[thread], reference_bytes, site, group, thread, progress);
                if (failures[site]) {
                    progress.cancelled.store(true);
                    return;
                }
            }
        }
    });
    for (const std::optional<RunFailure>& failure : failures)  // by site, in input order
        if (failure && failure->error_number != EINTR) return failure;
    if (progress.cancelled.load()) return RunFailure{EINTR, {}, {}};
    return std::nullopt;
}

// Merges what the scan threads counted into the result: reasons, statistics, the first record
// of each reason, and the private catalogues.
void merge_tallies(const Merged& merged, ScanShared& shared, std::vector<ScanTally>& tallies, Result& result) {
    const std::size_t sources = result.reasons.size();
    std::vector<std::array<FirstRecord, reason_count>> first_record(sources);
    for (ScanTally& tally : tallies) {
        for (std::size_t s = 0; s < sources; ++s) {
            for (std::size_t r = 0; r < reason_count; ++r) {
                result.reasons[s][r] += tally.reasons[s][r];
                result.reasons[s][static_cast<std::size_t>(Reason::kept)] -= tally.reasons[s][r];
                if (tally.first_record[s][r].number < first_record[s][r].number)
                    first_record[s][r] = tally.first_record[s][r];
            }
            for (std::size_t k = 1; k < statistic_count; ++k) result.statistics[s][k] += tally.statistics[s][k];
        }
        for (auto [from, to] : {std::pair{&tally.dbs_counts, &result.dbs_counts},
                                std::pair{&tally.id_counts, &result.id_counts}}) {
            if (to->empty()) *to = std::move(*from);
            else
                for (std::size_t c = 0; c < to->size(); ++c) (*to)[c] += (*from)[c];
        }
        if (shared.private_counts) {
            if (shared.counts.empty()) shared.counts = std::move(tally.counts);
            else
                for (std::size_t c = 0; c < shared.counts.size(); ++c) shared.counts[c] += tally.counts[c];
        }
    }
    for (std::size_t s = 0; s < sources; ++s)
        for (std::size_t r = 0; r < reason_count; ++r)
            if (first_record[s][r].number != none) {
                const std::uint64_t number = first_record[s][r].number;
                const auto [build, chromosome] = merged.sites[first_record[s][r].site];
                result.first[s][r] = FirstMet{merged.line_of(number), std::string(merged.chromosomes[chromosome])};
            }
}

// The chromosomes read from a file of another name, and those without a file.
void report_files(const Merged& merged, const std::vector<SiteFile>& files, Result& result) {
    for (std::size_t s = 0; s < merged.sites.size(); ++s) {
        const std::uint64_t records = merged.site_starts[s + 1] - merged.site_starts[s];
        Mapping mapping{std::string(merged.builds[merged.sites[s].first]),
                        std::string(merged.chromosomes[merged.sites[s].second]), files[s].file_name, records};
        if (files[s].missing) result.missing.push_back(std::move(mapping));
        else if (files[s].file_name != mapping.chromosome + ".txt") result.mappings.push_back(std::move(mapping));
    }
}

// The catalogue's counts, from the merged private catalogues or the shared one; of a stranded
// catalogue, the rows of the states it has (every state was counted).
void collect_catalogue(const Request& request, ScanShared& shared, Result& result) {
    result.counts = std::move(shared.counts);
    result.counts.resize(shared.class_count * shared.key_count, 0);
    if (shared.shared_counts)
        for (std::size_t c = 0; c < result.counts.size(); ++c) result.counts[c] = shared.shared_counts[c].load();
    if (!request.strand.enabled || request.strand.rows == counted_states) return;
    const std::size_t keys = shared.key_count, rows = request.strand.rows;
    for (std::size_t row = 0; row < shared.class_count / counted_states * rows; ++row) {
        const std::size_t from = (row / rows * counted_states + row % rows) * keys;
        std::copy(result.counts.begin() + static_cast<std::ptrdiff_t>(from),
                  result.counts.begin() + static_cast<std::ptrdiff_t>(from + keys),
                  result.counts.begin() + static_cast<std::ptrdiff_t>(row * keys));
    }
    result.counts.resize(shared.class_count / counted_states * rows * keys);
}

}  // namespace

std::optional<RunFailure> run(const Request& request, Progress& progress, Result& result) {
    const std::size_t sources = request.sources.size();
    result.reasons.assign(sources, {});
    result.statistics.assign(sources, {});
    result.first.assign(sources, {});
    const unsigned threads = std::max(1u, request.threads);

    std::vector<Job> jobs;
    std::vector<ReadOutcome> outcomes;
    if (auto failure = read_sources(request, threads, progress, jobs, outcomes)) return failure;

    Merged merged;
    std::vector<PieceMap> maps;
    merge_tables(request, outcomes, jobs, merged, maps, result);
    for (TextId k = 0; k < merged.keys.size(); ++k) result.keys.emplace_back(merged.keys[k]);
    progress.records_total.store(merged.record_count);
    if (unreadable_lines(request, result)) return std::nullopt;

    group_by_site(request, outcomes, maps, merged, threads, progress);
    std::vector<ReadOutcome>().swap(outcomes);
    std::vector<PieceMap>().swap(maps);

    std::vector<SiteFile> files;
    if (auto failure = resolve_sites(request, merged, files)) return failure;

    ScanShared shared = prepare_scan(request, merged, files, threads);
    std::vector<ScanTally> tallies;
    if (auto failure = scan_sites(shared, sources, threads, progress, tallies)) return failure;
    // The sites scanned while the genes were still being read are counted once they are.
    if (!wait_for_strand(request.strand, progress.cancelled)) return RunFailure{EINTR, {}, {}};
    run_threads(static_cast<unsigned>(tallies.size()), progress,
                [&](unsigned thread) { count_deferred(shared, tallies[thread]); });

    merge_tallies(merged, shared, tallies, result);
    report_files(merged, files, result);
    // The DBS and ID counts of a catalogue, and of a check (what a run would count).
    if (counts_doublets(request)) result.dbs_counts.resize(dbs_class_count * shared.key_count, 0);
    if (counts_indels(request)) result.id_counts.resize(indel_class_count * shared.key_count, 0);
    if (request.mode == Mode::catalogue) collect_catalogue(request, shared, result);
    if (request.mode == Mode::annotate && request.rows_by_site)
        collect_sites(merged, shared, tallies, threads, progress, result);
    else if (request.mode == Mode::annotate)
        collect_annotation(merged, shared, tallies, result);
    return std::nullopt;
}

}  // namespace mutcontextor::engine
