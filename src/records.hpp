// The record list of one call: compact mutation records that refer to a table of distinct texts.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors.hpp"

namespace mutcontextor {

using TextId = std::uint32_t;
using SiteId = std::uint32_t;

namespace detail {

template <class Word>
inline Word load_word(const char* bytes) noexcept {
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// True when the n bytes at a and b are equal, for sizeof(Word) <= n <= 2 * sizeof(Word): compares
// the first and the last word, which overlap when n is less than two words.
template <class Word>
inline bool same_head_and_tail(const char* a, const char* b, std::size_t n) noexcept {
    return load_word<Word>(a) == load_word<Word>(b) &&
           load_word<Word>(a + n - sizeof(Word)) == load_word<Word>(b + n - sizeof(Word));
}

}  // namespace detail

// Byte equality for the short texts of a line (keys, names, alleles): inline, a word at a time,
// where a library call would cost more than the comparison. A text that is not a whole number
// of words ends with one overlapping word rather than a loop over its last bytes, so the
// branches depend only on the length, which repeats from line to line.
inline bool same_bytes(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* const x = a.data();
    const char* const y = b.data();
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (detail::load_word<std::uint64_t>(x + i) != detail::load_word<std::uint64_t>(y + i)) return false;
        return detail::load_word<std::uint64_t>(x + n - 8) == detail::load_word<std::uint64_t>(y + n - 8);
    }
    if (n >= 4) return detail::same_head_and_tail<std::uint32_t>(x, y, n);
    if (n >= 2) return detail::same_head_and_tail<std::uint16_t>(x, y, n);
    return n == 0 || x[0] == y[0];
}

// Every distinct text of a call is stored once; records hold its number. Record keys repeat for
// every record of a sample and labels number only a few hundred, so this keeps records small
// and hands the result conversion its distinct strings directly. Texts live in large blocks that
// never move, so a view of a stored text stays valid for the table's life, and the lookup is an
// open-addressed table of text numbers: a distinct text costs its bytes and about 24 more.
class TextTable {
public:
    TextId intern(std::string_view text) {
        const std::uint64_t hash = hash_of(text);
        std::size_t slot = find_slot(text, hash);
        if (slots_[slot] != empty) return slots_[slot];
        if (entries_.size() >= empty) throw InternalError("too many distinct texts in one call");
        const auto id = static_cast<TextId>(entries_.size());
        entries_.push_back(Entry{store(text), hash, text.size()});
        if ((entries_.size()) * 2 > slots_.size()) {
            grow();
        } else {
            slots_[slot] = id;
        }
        return id;
    }

    // Interns first + separator + second without allocating when the text is already known.
    TextId intern_joined(std::string_view first, std::string_view separator, std::string_view second) {
        joined_.assign(first);
        joined_.append(separator);
        joined_.append(second);
        return intern(joined_);
    }

    // True when the text `id` is first + separator + second.
    bool equals_joined(TextId id, std::string_view first, std::string_view separator,
                       std::string_view second) const noexcept {
        const std::string_view text = (*this)[id];
        return text.size() == first.size() + separator.size() + second.size() &&
               same_bytes(text.substr(0, first.size()), first) &&
               same_bytes(text.substr(first.size(), separator.size()), separator) &&
               same_bytes(text.substr(first.size() + separator.size()), second);
    }

    std::string_view operator[](TextId id) const noexcept {
        const Entry& entry = entries_[id];
        return {entry.data, entry.size};
    }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    static constexpr TextId empty = std::numeric_limits<TextId>::max();
    static constexpr std::size_t block_size = 64 * 1024;

    struct Entry {
        const char* data;
        std::uint64_t hash;  // compared before the bytes, and kept for regrowing the table
        std::size_t size;
    };

    static std::uint64_t hash_of(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

    // The slot holding `text`, or the empty slot where it belongs.
    std::size_t find_slot(std::string_view text, std::uint64_t hash) {
        if (slots_.empty()) slots_.assign(64, empty);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
            const TextId id = slots_[slot];
            if (id == empty) return slot;
            const Entry& entry = entries_[id];
            if (entry.hash == hash && same_bytes({entry.data, entry.size}, text)) return slot;
        }
    }

    void grow() {
        slots_.assign(slots_.size() * 2, empty);
        const std::size_t mask = slots_.size() - 1;
        for (TextId id = 0; id < entries_.size(); ++id) {
            const Entry& entry = entries_[id];
            std::size_t slot = static_cast<std::size_t>(entry.hash) & mask;
            while (slots_[slot] != empty) slot = (slot + 1) & mask;
            slots_[slot] = id;
        }
    }

    // Copies the text into a block; a text of more than a quarter block gets a block of its own.
    const char* store(std::string_view text) {
        if (text.size() > block_size / 4) {
            auto& own = large_.emplace_back(std::make_unique<char[]>(text.size()));
            std::memcpy(own.get(), text.data(), text.size());
            return own.get();
        }
        if (blocks_.empty() || block_size - used_ < text.size()) {
            blocks_.push_back(std::make_unique<char[]>(block_size));
            used_ = 0;
        }
        char* stored = blocks_.back().get() + used_;
        if (!text.empty()) std::memcpy(stored, text.data(), text.size());
        used_ += text.size();
        return stored;
    }

    std::vector<Entry> entries_;
    std::vector<TextId> slots_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<std::unique_ptr<char[]>> large_;
    std::size_t used_ = 0;
    std::string joined_;
};

// A genome build and chromosome pair: one chromosome sequence file.
struct Site {
    TextId build;
    TextId chromosome;
};

// One kept VCF line. The seven texts of a mutation record are its fields: the key, the 0-based
// position, the build and chromosome (through the site), the strand flag, and the normalised
// reference and alternate. Once the record is annotated, `text` holds its context label: the
// output row (key, label) takes the record's place without a second list.
struct MutationRecord {
    std::uint64_t position;
    TextId key;
    SiteId site;
    TextId text;  // normalised reference before annotation, context label after it
    char alternate;
    bool flipped;
};

struct RecordList {
    TextTable texts;
    std::vector<Site> sites;
    std::vector<MutationRecord> records;

    SiteId site_of(TextId build, TextId chromosome) {
        const std::uint64_t packed = (std::uint64_t{build} << 32) | chromosome;
        if (auto found = site_ids_.find(packed); found != site_ids_.end()) return found->second;
        const auto id = static_cast<SiteId>(sites.size());
        sites.push_back(Site{build, chromosome});
        site_ids_.emplace(packed, id);
        return id;
    }

private:
    std::unordered_map<std::uint64_t, SiteId> site_ids_;
};

}  // namespace mutcontextor
