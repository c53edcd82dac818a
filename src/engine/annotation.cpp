// The annotation's columns, gathered after the scan (see annotation.hpp).
#include "engine/annotation.hpp"

#include <array>
#include <string>

namespace mutcontextor::engine {

void collect_annotation(const Merged& merged, ScanShared& shared, std::vector<ScanTally>& tallies, Result& result) {
    const std::uint64_t count = merged.record_count;
    constexpr std::uint32_t left_out = UINT32_MAX;
    // Where each kept record goes, and its source and line.
    std::vector<std::uint32_t> output(count);
    std::uint32_t kept = 0;
    for (std::uint64_t number = 0; number < count; ++number) output[number] = shared.skipped[number] ? left_out : kept++;
    result.source_codes.resize(kept);
    result.lines.resize(kept);
    result.key_codes.resize(kept);
    result.chromosome_codes.resize(kept);
    result.positions.resize(kept);
    result.reference_codes.resize(kept);
    result.alternate_codes.resize(kept);
    result.label_codes.resize(kept);
    std::size_t job = 0;
    std::uint64_t line = 0;
    for (std::uint64_t number = 0; number < count; ++number) {
        while (job + 1 < merged.job_starts.size() && merged.job_starts[job + 1] <= number) ++job;
        if (merged.job_starts[job] == number) line = merged.job_line_offsets[job];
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
            const SiteRecord& record = merged.records[slot];
            const std::uint32_t o = output[record.number];
            if (o == left_out) continue;
            result.key_codes[o] = static_cast<std::int32_t>(record.key);
            result.chromosome_codes[o] = static_cast<std::int32_t>(site);
            result.positions[o] = static_cast<std::int64_t>(record.position + 1);
            result.reference_codes[o] = static_cast<std::int32_t>(record.reference);
            result.alternate_codes[o] = static_cast<unsigned char>(record.alternate);
            result.label_codes[o] = static_cast<std::int32_t>(shared.labels[slot]);
        }
    // Then codes by first appearance.
    std::vector<std::vector<std::int32_t>> label_ids(tallies.size());
    for (std::size_t t = 0; t < tallies.size(); ++t) label_ids[t].assign(tallies[t].labels.size(), -1);
    std::array<std::int32_t, 256> alternate_ids;
    alternate_ids.fill(-1);
    std::vector<std::int32_t> reference_ids(merged.references.size(), -1), chromosome_ids(merged.chromosomes.size(), -1);
    auto code = [](std::int32_t& id, std::vector<std::string>& texts, std::string_view text) {
        if (id < 0) {
            id = static_cast<std::int32_t>(texts.size());
            texts.emplace_back(text);
        }
        return id;
    };
    for (std::uint32_t o = 0; o < kept; ++o) {
        const auto site = static_cast<std::size_t>(result.chromosome_codes[o]);
        const TextId chromosome = merged.sites[site].second;
        const unsigned thread = shared.site_threads[site];
        const auto label = static_cast<TextId>(result.label_codes[o]);
        const auto reference = static_cast<TextId>(result.reference_codes[o]);
        const char alternate = static_cast<char>(result.alternate_codes[o]);
        result.chromosome_codes[o] = code(chromosome_ids[chromosome], result.chromosomes, merged.chromosomes[chromosome]);
        result.reference_codes[o] = code(reference_ids[reference], result.references, merged.references[reference]);
        result.alternate_codes[o] = code(alternate_ids[static_cast<unsigned char>(alternate)], result.alternates,
                                         std::string_view(&alternate, 1));
        result.label_codes[o] = code(label_ids[thread][label], result.labels, tallies[thread].labels[label]);
    }
}

}  // namespace mutcontextor::engine
