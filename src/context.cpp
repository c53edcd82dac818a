// Strand normalisation, window orientation and flank cut, and the annotation scan.
#include "context.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "progress.hpp"
#include "reference.hpp"

namespace mutcontextor {

namespace {

// Every byte value once, so that a one-character text can be a view of a constant.
constexpr std::array<char, 256> SINGLE_CHARACTERS = [] {
    std::array<char, 256> characters{};
    for (std::size_t i = 0; i < characters.size(); ++i) characters[i] = static_cast<char>(i);
    return characters;
}();

// The complemented one-letter alternate as a constant view, so no storage is needed for it.
std::string_view complement_base(std::string_view base) noexcept {
    switch (base.front()) {
        case 'A': return BASES[3];
        case 'C': return BASES[2];
        case 'G': return BASES[1];
        default: return BASES[0];
    }
}

// Labels repeat all the time (context 3 has 96 of them, plus those with N or spaces), so the
// scan looks each one up by a small integer code of what decides it: the flanks, the alternate
// and the reference text. A hit costs no label text and no string hash; only a code that was
// never seen formats its label and interns it.
class LabelCache {
public:
    // Flanks of up to this many letters in all fit the code.
    static constexpr std::size_t max_flank_letters = 18;

    // The code of flanks and alternate: 3 bits per letter (never 0), 7 between the flanks, and 2
    // bits for the alternate. Nothing when the flanks are too long or hold another character.
    static std::optional<std::uint64_t> code_of(const Flanks& flanks, char alternate) noexcept {
        if (flanks.left.size() + flanks.right.size() > max_flank_letters) return std::nullopt;
        std::uint64_t code = 0;
        auto push = [&](std::string_view letters) {
            for (const char c : letters) {
                const std::uint64_t value = letter_code(c);
                if (value == 0) return false;
                code = (code << 3) | value;
            }
            return true;
        };
        if (!push(flanks.left)) return std::nullopt;
        code = (code << 3) | 7;
        if (!push(flanks.right)) return std::nullopt;
        return (code << 2) | static_cast<std::uint64_t>(base_index(alternate));
    }

    // The label id stored for (code, reference), or nothing.
    std::optional<TextId> find(std::uint64_t code, TextId reference) const noexcept {
        if (slots_.empty()) return std::nullopt;
        for (std::size_t i = slot_of(code, reference);; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.label == empty) return std::nullopt;
            if (slot.code == code && slot.reference == reference) return slot.label;
        }
    }

    void insert(std::uint64_t code, TextId reference, TextId label) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        place(Slot{code, reference, label});
        ++used_;
    }

private:
    struct Slot {
        std::uint64_t code;
        TextId reference;
        TextId label;
    };
    static constexpr TextId empty = std::numeric_limits<TextId>::max();

    // A table rather than a switch: the letters of a window are random, and a jump table
    // indexed by them would mispredict nearly every time.
    static constexpr std::array<std::uint8_t, 256> letter_codes = [] {
        std::array<std::uint8_t, 256> codes{};
        codes['A'] = 1;
        codes['C'] = 2;
        codes['G'] = 3;
        codes['T'] = 4;
        codes['N'] = 5;
        codes[' '] = 6;
        return codes;
    }();

    static constexpr std::uint64_t letter_code(char c) noexcept { return letter_codes[static_cast<unsigned char>(c)]; }

    static constexpr unsigned base_index(char base) noexcept {
        return base == 'A' ? 0 : base == 'C' ? 1 : base == 'G' ? 2 : 3;
    }

    std::size_t slot_of(std::uint64_t code, TextId reference) const noexcept {
        const std::uint64_t mixed = (code ^ (std::uint64_t{reference} << 40) ^ reference) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(mixed >> 32) & mask_;
    }

    void place(const Slot& entry) noexcept {
        std::size_t i = slot_of(entry.code, entry.reference);
        while (slots_[i].label != empty) i = (i + 1) & mask_;
        slots_[i] = entry;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{0, 0, empty});
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old)
            if (slot.label != empty) place(slot);
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

// The scan's working state, kept together so that the few cache lines it needs stay warm
// between the system calls of consecutive records.
struct ScanState {
    std::uint64_t half_width;
    std::string window;
    std::string label;
    LabelCache labels;
};

// Annotates one record: reads its window, cuts the flanks and replaces the record's reference
// text by its label.
std::optional<StageFailure> annotate_record(MutationRecord& record, TextTable& texts, ChromosomeFiles& files,
                                            std::string_view chromosome, ScanState& state) {
    std::string& window = state.window;
    if (auto failure = files.read_reference_window(chromosome, record.position, state.half_width, window))
        return failure;
    decode_window(window);
    orient_window(window, record.flipped);
    const std::uint64_t start = window_bounds(record.position, state.half_width).start;
    const Flanks flanks = split_flanks(window, variant_index_in_window(record.position, start, window.size(), record.flipped));

    const TextId reference = record.text;
    const std::optional<std::uint64_t> code = LabelCache::code_of(flanks, record.alternate);
    if (code) {
        if (const auto label = state.labels.find(*code, reference)) {
            record.text = *label;
            return std::nullopt;
        }
    }
    format_context_label(flanks.left, texts[reference], std::string_view(&record.alternate, 1), flanks.right,
                         state.label);
    record.text = texts.intern(state.label);
    if (code) state.labels.insert(*code, reference, record.text);
    return std::nullopt;
}

}  // namespace

NormalisedSubstitution normalise_substitution(std::string_view reference, std::string_view alternate,
                                              std::string& reference_storage) {
    const bool flipped = reference.size() == 1 && (reference[0] == 'A' || reference[0] == 'G') && is_base(alternate);
    const std::string_view normalised_alternate = flipped ? complement_base(alternate) : alternate;
    // Nearly every reference is one letter: its normalised form is a constant, no copy needed.
    if (reference.size() == 1) {
        const char mapped = map_char(PURINE_COMPLEMENT, reference[0]);
        return {std::string_view(&SINGLE_CHARACTERS[static_cast<unsigned char>(mapped)], 1), normalised_alternate,
                flipped};
    }
    reference_storage.assign(reference);
    for (char& c : reference_storage) c = map_char(PURINE_COMPLEMENT, c);
    return {reference_storage, normalised_alternate, flipped};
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
    ScanState state{context / 2, {}, {}, {}};
    ProgressLine progress(indexed_record_count(index), progress_fd);
    for (const auto& [build, chromosomes] : index) {
        ChromosomeFiles files(ref_genome_path, build);
        for (const auto& [chromosome, numbers] : chromosomes) {
            for (const std::uint64_t number : numbers) {
                progress.report_progress();
                if (number >= list.records.size()) continue;
                if (auto failure = annotate_record(list.records[number], list.texts, files, chromosome, state))
                    return failure;
            }
        }
    }
    progress.finish_progress();
    return std::nullopt;
}

}  // namespace mutcontextor
