// Strand normalisation, window orientation and flank cut, and the annotation scan.
#include "context.hpp"

#include <algorithm>

#include "progress.hpp"
#include "reference.hpp"

namespace mutcontextor {

namespace {

// The complemented one-letter alternate as a constant view, so no storage is needed for it.
std::string_view complement_base(std::string_view base) noexcept {
    switch (base.front()) {
        case 'A': return BASES[3];
        case 'C': return BASES[2];
        case 'G': return BASES[1];
        default: return BASES[0];
    }
}

// Annotates one record: reads its window, cuts the flanks and writes the label into `label`.
std::optional<StageFailure> annotate_record(const MutationRecord& record, std::string_view reference,
                                            ChromosomeFiles& files, std::string_view chromosome,
                                            std::uint64_t half_width, std::string& window, std::string& label) {
    if (auto failure = files.read_reference_window(chromosome, record.position, half_width, window)) return failure;
    decode_window(window);
    orient_window(window, record.flipped);
    const std::uint64_t start = window_bounds(record.position, half_width).start;
    const Flanks flanks = split_flanks(window, variant_index_in_window(record.position, start, window.size(), record.flipped));
    format_context_label(flanks.left, reference, std::string_view(&record.alternate, 1), flanks.right, label);
    return std::nullopt;
}

}  // namespace

NormalisedSubstitution normalise_substitution(std::string_view reference, std::string_view alternate,
                                              std::string& reference_storage) {
    const bool flipped = reference.size() == 1 && (reference[0] == 'A' || reference[0] == 'G') && is_base(alternate);
    reference_storage.assign(reference);
    for (char& c : reference_storage) c = map_char(PURINE_COMPLEMENT, c);
    return {reference_storage, flipped ? complement_base(alternate) : alternate, flipped};
}

void orient_window(std::span<char> window, bool flipped) noexcept {
    if (!flipped) return;
    std::reverse(window.begin(), window.end());
    for (char& c : window) c = map_char(BASE_COMPLEMENT, c);
}

Flanks split_flanks(std::string_view window, std::size_t variant_index) noexcept {
    if (variant_index >= window.size()) return {window, {}};
    return {window.substr(0, variant_index), window.substr(variant_index + 1)};
}

std::size_t variant_index_in_window(std::uint64_t position, std::uint64_t start, std::size_t length,
                                    bool flipped) noexcept {
    const auto index = static_cast<std::size_t>(position - start);
    return flipped ? length - 1 - index : index;
}

void format_context_label(std::string_view left, std::string_view reference, std::string_view alternate,
                          std::string_view right, std::string& label) {
    label.clear();
    label.reserve(left.size() + reference.size() + alternate.size() + right.size() + 4);
    label.append(left).append("[").append(reference).append(">").append(alternate).append("]").append(right);
}

std::optional<StageFailure> annotate_records(RecordList& list, const SiteIndex& index,
                                             std::string_view ref_genome_path, std::uint64_t context,
                                             int progress_fd) {
    const std::uint64_t half_width = context / 2;
    ProgressLine progress(indexed_record_count(index), progress_fd);
    std::string window;
    std::string label;
    for (const auto& [build, chromosomes] : index) {
        ChromosomeFiles files(ref_genome_path, build);
        for (const auto& [chromosome, numbers] : chromosomes) {
            for (const std::uint64_t number : numbers) {
                progress.report_progress();
                if (number >= list.records.size()) continue;
                MutationRecord& record = list.records[number];
                if (auto failure = annotate_record(record, list.texts[record.text], files, chromosome, half_width,
                                                   window, label))
                    return failure;
                record.text = list.texts.intern(label);
            }
        }
    }
    progress.finish_progress();
    return std::nullopt;
}

}  // namespace mutcontextor
