// Window orientation and flank cut, and the annotation scan.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#include "core/context.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/progress.hpp"

namespace mutcontextor {

namespace {

// Annotates one record: reads its window, cuts the flanks and replaces the record's reference
// text by its label.
std::optional<StageFailure> annotate_record(MutationRecord& record, TextTable& texts, ChromosomeWindows& windows,
                                            WindowScratch& scratch, LabelCache& labels) {
    Flanks flanks;
    // The flanks are views into the scratch window, which the next record overwrites, so the label
    // must be made before then. On failure the record keeps its reference text.
    if (auto failure = window_flanks(windows, record.position, record.flipped, scratch, flanks)) return failure;
    // `text` is read as the reference id before the label id replaces it, so a record can be
    // annotated only once: a second pass would take the label for a reference.
    record.text = labels.label_of(flanks, texts[record.text], record.text, record.alternate, texts);
    return std::nullopt;
}

}  // namespace

void orient_window(std::span<char> window, bool flipped) noexcept {
    if (!flipped) return;
    // Reversing and then complementing turns ACGGT into ACCGT.
    std::reverse(window.begin(), window.end());
    for (char& c : window) c = map_char(BASE_COMPLEMENT, c);
}

Flanks split_flanks(std::string_view window, std::size_t variant_index) noexcept {
    // Reached when the window ends before the variant; an index that wrapped below zero in
    // variant_index_in_window also lands here.
    if (variant_index >= window.size()) return {window, {}};
    return {window.substr(0, variant_index), window.substr(variant_index + 1)};
}

std::size_t variant_index_in_window(std::uint64_t position, std::uint64_t start, std::size_t length,
                                    bool flipped) noexcept {
    const auto index = static_cast<std::size_t>(position - start);
    // With position 10 and start 8 the index is 2. Flipped, it stays 2 in a full window of 5 but
    // becomes 1 in one cut to 4.
    return flipped ? length - 1 - index : index;
}

void format_context_label(std::string_view left, std::string_view reference, std::string_view alternate,
                          std::string_view right, std::string& label) {
    label.clear();
    // The 4 counts the two brackets, the ">" and one spare byte.
    label.reserve(left.size() + reference.size() + alternate.size() + right.size() + 4);
    label.append(left).append("[").append(reference).append(">").append(alternate).append("]").append(right);
}

std::optional<StageFailure> annotate_records(RecordList& list, const SiteIndex& index,
                                             std::string_view ref_genome_path, std::uint64_t context,
                                             int progress_fd) {
    // Integer division: contexts 4 and 5 both give a half-width of 2.
    WindowScratch scratch{context / 2, {}};
    // One cache serves all builds and chromosomes, since a label depends on no site; its ids
    // belong to `list.texts`.
    LabelCache labels;
    ProgressLine progress(indexed_record_count(index), progress_fd);
    for (const auto& [build, chromosomes] : index) {
        ChromosomeFiles files(ref_genome_path, build);
        for (const auto& [chromosome, numbers] : chromosomes) {
            ChromosomeWindows windows{files, chromosome};
            for (const std::uint64_t number : numbers) {
                // Counted before the range check, so that skipped numbers still bring the count to
                // the total.
                progress.report_progress();
                if (number >= list.records.size()) continue;
                // Stopping here leaves earlier records holding labels and later ones references,
                // with no closing line feed.
                if (auto failure = annotate_record(list.records[number], list.texts, windows, scratch, labels))
                    return failure;
            }
        }
    }
    progress.finish_progress();
    return std::nullopt;
}

}  // namespace mutcontextor
