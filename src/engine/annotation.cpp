// The annotation's columns, gathered after the scan (see annotation.hpp).
#include "engine/annotation.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <numeric>
#include <string>
#include <unordered_map>

#include "core/errors.hpp"
#include "engine/dbs.hpp"
#include "engine/indel.hpp"
#include "engine/kind_scan.hpp"
#include "engine/threads.hpp"

namespace mutcontextor::engine {

namespace {

// Codes texts by first appearance, each text once. Looked up only on a cache's miss (SBS) or for
// the rows of doublets and indels, through one reused key buffer.
class TextCoder {
public:
    explicit TextCoder(std::vector<std::string>& texts) : texts_(texts) {}
    // Returns the index of the text in texts_, appending it when new. The id offered is the size
    // of texts_ before the append, so ids and places in texts_ stay in step only while nothing
    // else appends to that vector. The map copies the key only when it inserts it.
    std::int32_t code(std::string_view text) {
        key_.assign(text);
        const auto [found, added] = ids_.try_emplace(key_, static_cast<std::int32_t>(texts_.size()));
        if (added) texts_.emplace_back(text);
        return found->second;
    }

private:
    std::vector<std::string>& texts_;
    std::unordered_map<std::string, std::int32_t> ids_;
    // Kept between calls so that a lookup reuses its capacity rather than building a new string
    // each time.
    std::string key_;
};

}  // namespace

// Fills one row per kept record, in input order, in two passes. The first goes through the records
// site by site and leaves provisional ids in the code columns; the second goes through the rows in
// order and replaces those ids, in place, with indexes into the result's text tables. The second
// pass can't run on its own or twice, since it reads what the first left behind.
void collect_annotation(const Merged& merged, ScanShared& shared, std::vector<ScanTally>& tallies, Result& result) {
    const std::uint64_t count = merged.record_count;
    constexpr std::uint32_t left_out = UINT32_MAX;
    // Where each kept record goes, and its source and line.
    std::vector<std::uint32_t> output(count);
    std::uint32_t kept = 0;
    const bool kinds = !shared.row_kinds.empty();
    // Rows are numbered without gaps, as kept goes up only for a record that gets one: of records
    // 0 to 3 with 1 skipped, the rows are 0, left_out, 1 and 2. The second record of a pair gets
    // no row because the row of the first carries both letters.
    for (std::uint64_t number = 0; number < count; ++number)
        output[number] = shared.skipped[number] || (kinds && shared.row_kinds[number] == RowKind::pair_second)
                             ? left_out
                             : kept++;
    result.source_codes.resize(kept);
    result.lines.resize(kept);
    result.key_codes.resize(kept);
    result.chromosome_codes.resize(kept);
    result.positions.resize(kept);
    result.reference_codes.resize(kept);
    result.alternate_codes.resize(kept);
    result.label_codes.resize(kept);
    // A doublet's or an indel's row: the slot of its record, for its texts below.
    std::vector<std::uint64_t> kind_slots;
    // Without row kinds both vectors stay empty, so each later use of them has to test kinds
    // first.
    if (kinds) {
        result.kind_codes.assign(kept, 0);
        kind_slots.assign(kept, 0);
    }
    // Walks the jobs alongside the record numbers. A job without records shares its start with the
    // next one and is stepped over: with starts 0, 5, 5 and 9, record 5 moves job from 0 straight
    // to 2.
    std::size_t job = 0;
    std::uint64_t line = 0;
    for (std::uint64_t number = 0; number < count; ++number) {
        while (job + 1 < merged.job_starts.size() && merged.job_starts[job + 1] <= number) ++job;
        if (merged.job_starts[job] == number) line = merged.job_line_offsets[job];
        // Lines are kept as steps from one record to the next, starting over from the job's offset
        // at its first record. The step must be added for left-out records too, or each later line
        // in the job would come out too small.
        line += merged.step_of(number);
        if (const std::uint32_t o = output[number]; o != left_out) {
            result.source_codes[o] = static_cast<std::int32_t>(merged.job_sources[job]);
            result.lines[o] = static_cast<std::int64_t>(line);
        }
    }
    // The fields, site by site: here the site stands for the chromosome, the run's table ids for
    // the texts, and the thread's table id for the label.
    for (std::size_t site = 0; site < merged.sites.size(); ++site)
        for (std::uint64_t slot = merged.site_starts[site]; slot < merged.site_starts[site + 1]; ++slot) {
            // Slots run by site, while record.number is the place in the input, so the rows are
            // filled out of order here and output finds the right one.
            const SiteRecord& record = merged.records[slot];
            const std::uint32_t o = output[record.number];
            if (o == left_out) continue;
            result.key_codes[o] = static_cast<std::int32_t>(record.key);
            result.chromosome_codes[o] = static_cast<std::int32_t>(site);
            // The record's position is 0-based and the column's is 1-based.
            result.positions[o] = static_cast<std::int64_t>(record.position + 1);
            result.reference_codes[o] = static_cast<std::int32_t>(record.reference);
            // Goes through unsigned char so that the value is never negative and can later index
            // the 256-entry alternate_ids.
            result.alternate_codes[o] = static_cast<unsigned char>(record.alternate);
            // What this number means depends on the row's kind: an id in the thread's label table
            // for a substitution, the distance in slots to the partner for the first of a pair,
            // and a class index for other doublets and indels.
            result.label_codes[o] = static_cast<std::int32_t>(shared.labels[slot]);
            if (kinds && shared.row_kinds[record.number] != RowKind::sbs) {
                // 0 is a substitution, 1 a doublet, whether paired from two records or read as
                // one, and 2 an indel.
                result.kind_codes[o] = shared.row_kinds[record.number] == RowKind::indel ? 2 : 1;
                kind_slots[o] = slot;
            }
        }
    // Then codes by first appearance.
    std::vector<std::vector<std::int32_t>> label_ids(tallies.size());
    // One table per thread, because the same label id can stand for different texts in two
    // threads' tallies. -1 marks an id not yet coded.
    for (std::size_t t = 0; t < tallies.size(); ++t) label_ids[t].assign(tallies[t].labels.size(), -1);
    std::array<std::int32_t, 256> alternate_ids;
    alternate_ids.fill(-1);
    std::vector<std::int32_t> reference_ids(merged.references.size(), -1), chromosome_ids(merged.chromosomes.size(), -1);
    TextCoder chromosome_coder(result.chromosomes), reference_coder(result.references),
        alternate_coder(result.alternates), label_coder(result.labels);
    // Remembers the code in id, so the text is hashed only the first time an id is met. Two ids
    // with the same text still end with one code, since the coder compares texts.
    auto code = [](std::int32_t& id, TextCoder& coder, std::string_view text) {
        if (id < 0) id = coder.code(text);
        return id;
    };
    std::vector<std::int32_t> dbs_ids(dbs_class_count, -1), indel_ids(indel_class_count, -1);
    const std::vector<std::string> dbs_names = dbs_classes(), indel_names = indel_classes();
    std::string reference_pair(2, ' '), alternate_pair(2, ' ');
    // Has to go in row order, as that is what makes the codes follow first appearance. The
    // provisional values are read into locals first, because the same columns are overwritten
    // below.
    for (std::uint32_t o = 0; o < kept; ++o) {
        const auto site = static_cast<std::size_t>(result.chromosome_codes[o]);
        const TextId chromosome = merged.sites[site].second;
        const unsigned thread = shared.site_threads[site];
        const auto label = static_cast<TextId>(result.label_codes[o]);
        const auto reference = static_cast<TextId>(result.reference_codes[o]);
        const char alternate = static_cast<char>(result.alternate_codes[o]);
        result.chromosome_codes[o] = code(chromosome_ids[chromosome], chromosome_coder, merged.chromosomes[chromosome]);
        if (kinds && result.kind_codes[o] != 0) {
            const std::uint64_t slot = kind_slots[o];
            const SiteRecord& record = merged.records[slot];
            // The partner lies shared.labels[slot] slots further on; its own row was left out, so
            // its letter is reachable only this way.
            if (shared.row_kinds[record.number] == RowKind::pair_first) {
                // REF and ALT the two substitutions' letters, classed again as the scan classed them.
                const SiteRecord& partner = merged.records[slot + shared.labels[slot]];
                reference_pair[0] = merged.references[record.reference][0];
                reference_pair[1] = merged.references[partner.reference][0];
                alternate_pair[0] = record.alternate;
                alternate_pair[1] = partner.alternate;
                const int index = classify_pair(reference_pair[0], alternate_pair[0], reference_pair[1],
                                                alternate_pair[1]).index;
                // The scan has already paired these two, so a missing class means that the scan
                // and this step disagree; stopping here also keeps a negative index out of
                // dbs_names.
                if (index < 0) throw InternalError("a paired doublet without its class");
                result.reference_codes[o] = reference_coder.code(reference_pair);
                result.alternate_codes[o] = alternate_coder.code(alternate_pair);
                result.label_codes[o] = code(dbs_ids[static_cast<std::size_t>(index)], label_coder,
                                             dbs_names[static_cast<std::size_t>(index)]);
            } else {
                // For these rows the reference text holds both alleles around allele_separator:
                // the part before it is REF, the part after it ALT. The record's alternate letter
                // isn't used.
                const std::string_view alleles = merged.references[record.reference];
                const std::size_t tab = alleles.find(allele_separator);
                result.reference_codes[o] = reference_coder.code(alleles.substr(0, tab));
                result.alternate_codes[o] = alternate_coder.code(alleles.substr(tab + 1));
                const bool doublet = result.kind_codes[o] == 1;
                // dbs_ids is shared with the paired doublets above, so a class gets the same label
                // code whichever way the doublet was given.
                result.label_codes[o] = code((doublet ? dbs_ids : indel_ids)[label], label_coder,
                                             (doublet ? dbs_names : indel_names)[label]);
            }
            continue;
        }
        result.reference_codes[o] = code(reference_ids[reference], reference_coder, merged.references[reference]);
        result.alternate_codes[o] = code(alternate_ids[static_cast<unsigned char>(alternate)], alternate_coder,
                                         std::string_view(&alternate, 1));
        result.label_codes[o] = code(label_ids[thread][label], label_coder, tallies[thread].labels[label]);
    }
}

// Builds the rows ordered by key, then site, then position. Sites are counted and sorted in
// parallel, the codes and the row ranges are settled on the calling thread, and the rows are then
// written in parallel into ranges that don't overlap.
void collect_sites(const Merged& merged, ScanShared& shared, std::vector<ScanTally>& tallies, unsigned threads,
                   Progress& progress, Result& result) {
    const std::size_t site_count = merged.sites.size();
    const unsigned workers =
        std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(site_count, 1))));
    // Each site's kept records, and the first of them in input order, which codes its chromosome.
    std::vector<std::uint64_t> kept(site_count, 0);
    // UINT32_MAX stands for a site with nothing kept, which puts it behind the others in by_first.
    std::vector<std::uint32_t> first(site_count, UINT32_MAX);
    std::atomic<std::size_t> next_site{0};
    run_threads(workers, progress, [&](unsigned) {
        // fetch_add hands each site to one thread, so its entries in kept and first are written
        // without a lock.
        for (std::size_t site; (site = next_site.fetch_add(1)) < site_count;)
            for (std::uint64_t slot = merged.site_starts[site]; slot < merged.site_starts[site + 1]; ++slot) {
                const SiteRecord& record = merged.records[slot];
                if (shared.skipped[record.number]) continue;
                ++kept[site];
                // Takes the minimum because slots follow position, not input order, so the first
                // kept slot needn't be the earliest record.
                first[site] = std::min(first[site], record.number);
            }
    });
    std::vector<std::size_t> by_first(site_count);
    std::iota(by_first.begin(), by_first.end(), std::size_t{0});
    std::stable_sort(by_first.begin(), by_first.end(), [&](std::size_t a, std::size_t b) { return first[a] < first[b]; });
    std::vector<std::int32_t> site_codes(site_count, -1), chromosome_ids(merged.chromosomes.size(), -1);
    TextCoder chromosome_coder(result.chromosomes), label_coder(result.labels);
    for (const std::size_t site : by_first) {
        // A chromosome whose records were all skipped gets no code and so no entry in the result's
        // chromosomes.
        if (kept[site] == 0) continue;
        const TextId chromosome = merged.sites[site].second;
        if (chromosome_ids[chromosome] < 0) chromosome_ids[chromosome] = chromosome_coder.code(merged.chromosomes[chromosome]);
        site_codes[site] = chromosome_ids[chromosome];
    }
    // Each thread's labels in the run's table.
    std::vector<std::vector<std::int32_t>> label_ids(tallies.size());
    // Codes follow the threads' tables in turn, not the rows as in collect_annotation. It is done
    // before the parallel writing, which then only reads label_ids.
    for (std::size_t t = 0; t < tallies.size(); ++t)
        for (TextId label = 0; label < tallies[t].labels.size(); ++label)
            label_ids[t].push_back(label_coder.code(tallies[t].labels[label]));
    // A site's kept records are sorted by position (ties in input order) since the scan: sorted
    // again by key, with their place in the site, they come in runs of one key in the order asked for.
    std::vector<std::vector<std::uint64_t>> orders(site_count);  // per site: key << 32 | place in the site
    // The first pass left the counter at or past site_count; without the reset no site would be
    // sorted.
    next_site.store(0);
    run_threads(workers, progress, [&](unsigned) {
        for (std::size_t site; (site = next_site.fetch_add(1)) < site_count;) {
            const std::uint64_t begin = merged.site_starts[site], end = merged.site_starts[site + 1];
            // A record's place in its site has to fit the low 32 bits of an order entry, or it
            // would spill into the key.
            if (end - begin > UINT32_MAX) throw InternalError("a site of more than 2^32 records");
            std::vector<std::uint64_t>& order = orders[site];
            order.reserve(kept[site]);
            for (std::uint64_t slot = begin; slot < end; ++slot) {
                const SiteRecord& record = merged.records[slot];
                // Key 3 at place 7 becomes 3 * 2^32 + 7, so comparing entries compares keys first
                // and places second. Places are unique, so an unstable sort still gives one fixed
                // order.
                if (!shared.skipped[record.number]) order.push_back(std::uint64_t{record.key} << 32 | (slot - begin));
            }
            std::sort(order.begin(), order.end());
        }
    });
    // The runs of one key and site, by key, then site (sites in order of first appearance): where
    // each run's rows go.
    struct Run {
        std::uint32_t key;
        std::uint32_t site;
        std::uint64_t from;   // its first entry in the site's order
        std::uint64_t count;
        std::uint64_t to = 0;  // its first row
    };
    std::vector<Run> runs;
    for (const std::size_t site : by_first) {
        const std::vector<std::uint64_t>& order = orders[site];
        // Keys 1, 1, 4 give two runs: from 0 with count 2, and from 2 with count 1. An empty order
        // gives none.
        for (std::uint64_t i = 0; i < order.size();) {
            std::uint64_t j = i + 1;
            while (j < order.size() && order[j] >> 32 == order[i] >> 32) ++j;
            runs.push_back({static_cast<std::uint32_t>(order[i] >> 32), static_cast<std::uint32_t>(site), i, j - i});
            i = j;
        }
    }
    // Must be stable: runs were added site by site in order of first appearance, and equal keys
    // have to keep that order.
    std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.key < b.key; });
    std::uint64_t total = 0;
    // A running total of the counts: runs of 2, 1 and 4 rows start at rows 0, 2 and 3, with 7 in
    // total.
    for (Run& run : runs) {
        run.to = total;
        total += run.count;
    }
    SiteRows& rows = result.site_rows;
    rows.key_codes.resize(total);
    rows.chromosome_codes.resize(total);
    rows.positions.resize(total);
    rows.label_codes.resize(total);
    rows.numbers.resize(total);
    std::atomic<std::size_t> next_run{0};
    run_threads(workers, progress, [&](unsigned) {
        for (std::size_t r; (r = next_run.fetch_add(1)) < runs.size();) {
            const Run& run = runs[r];
            const std::uint64_t begin = merged.site_starts[run.site];
            const std::vector<std::int32_t>& labels = label_ids[shared.site_threads[run.site]];
            const std::vector<std::uint64_t>& order = orders[run.site];
            for (std::uint64_t i = 0; i < run.count; ++i) {
                // The low half of the entry is the place in the site; adding the site's start
                // gives back the slot.
                const std::uint64_t slot = begin + (order[run.from + i] & UINT32_MAX);
                const SiteRecord& record = merged.records[slot];
                const std::uint64_t o = run.to + i;
                rows.key_codes[o] = static_cast<std::int32_t>(record.key);
                rows.chromosome_codes[o] = site_codes[run.site];
                rows.positions[o] = static_cast<std::int64_t>(record.position + 1);
                // The slot's label is an id of the thread that scanned the site, so it goes
                // through that thread's table.
                rows.label_codes[o] = labels[shared.labels[slot]];
                rows.numbers[o] = record.number;
            }
        }
    });
}

}  // namespace mutcontextor::engine
