// Labels looked up by a small integer code of what decides them, so that a repeated label costs
// no text and no string hash.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/probe_table.hpp"
#include "core/text_table.hpp"

namespace mutcontextor {

// The flanks of a variant's window: the bases before and after it, without its own.
struct Flanks {
    std::string_view left;
    std::string_view right;
};

// Writes left "[" reference ">" alternate "]" right into `label`.
void format_context_label(std::string_view left, std::string_view reference, std::string_view alternate,
                          std::string_view right, std::string& label);

// Labels repeat all the time (context 3 has 96 of them, plus those with N or spaces), so a scan
// looks each one up by a code of the flanks, the alternate and the reference text. Only a code
// that was never seen formats its label and interns it.
class LabelCache {
    struct Slot {
        std::uint64_t code;
        TextId reference;
        TextId label;
    };
    struct Matching {
        std::uint64_t code;
        TextId reference;
        bool operator()(const Slot& slot) const noexcept { return slot.code == code && slot.reference == reference; }
    };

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
                const std::uint64_t value = letter_codes[static_cast<unsigned char>(c)];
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

    // The id in `texts` of the label of these flanks, reference (its text and id) and alternate.
    TextId label_of(const Flanks& flanks, std::string_view reference, TextId reference_id, char alternate,
                    TextTable& texts) {
        const std::optional<std::uint64_t> code = code_of(flanks, alternate);
        if (code) {
            const Slot* found = slots_.lookup(hash_of(*code, reference_id), is_empty, Matching{*code, reference_id});
            if (found != nullptr) return found->label;
        }
        format_context_label(flanks.left, reference, std::string_view(&alternate, 1), flanks.right, label_);
        const TextId label = texts.intern(label_);
        if (code) {
            Slot& slot = slots_.find(hash_of(*code, reference_id), is_empty, Matching{*code, reference_id});
            slot = Slot{*code, reference_id, label};
            slots_.added(is_empty, [](const Slot& stored) { return hash_of(stored.code, stored.reference); });
        }
        return label;
    }

private:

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

    static constexpr unsigned base_index(char base) noexcept {
        return base == 'A' ? 0 : base == 'C' ? 1 : base == 'G' ? 2 : 3;
    }
    static bool is_empty(const Slot& slot) noexcept { return slot.label == TextTable::no_text; }
    static std::uint64_t hash_of(std::uint64_t code, TextId reference) noexcept {
        return ((code ^ (std::uint64_t{reference} << 40) ^ reference) * 0x9E3779B97F4A7C15ULL) >> 32;
    }

    ProbeTable<Slot> slots_{Slot{0, 0, TextTable::no_text}};
    std::string label_;
};

}  // namespace mutcontextor
