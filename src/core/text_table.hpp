// The table of distinct texts of one call: every text is stored once and known by its number.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_compare.hpp"
#include "core/errors.hpp"
#include "core/probe_table.hpp"

namespace mutcontextor {

using TextId = std::uint32_t;

// Record keys repeat for every record of a sample and labels number only a few hundred, so this
// keeps records small and hands the result conversion its distinct strings directly. Texts live
// in large blocks that never move, so a view of a stored text stays valid for the table's life,
// and the lookup is an open-addressed table of text numbers: a distinct text costs its bytes and
// about 24 more.
class TextTable {
public:
    static constexpr TextId no_text = std::numeric_limits<TextId>::max();

    TextId intern(std::string_view text) {
        const std::uint64_t hash = hash_of(text);
        TextId& slot = slots_.find(hash, is_empty, [&](TextId id) {
            const Entry& entry = entries_[id];
            return entry.hash == hash && same_bytes({entry.data, entry.size}, text);
        });
        if (slot != no_text) return slot;
        if (entries_.size() >= no_text) throw InternalError("too many distinct texts in one call");
        const auto id = static_cast<TextId>(entries_.size());
        entries_.push_back(Entry{store(text), hash, text.size()});
        slot = id;
        slots_.added(is_empty, [&](TextId stored) { return entries_[stored].hash; });
        return id;
    }

    // The number of a text already stored, or no_text.
    TextId find(std::string_view text) const noexcept {
        const std::uint64_t hash = hash_of(text);
        const TextId* slot = slots_.lookup(hash, is_empty, [&](TextId id) {
            const Entry& entry = entries_[id];
            return entry.hash == hash && same_bytes({entry.data, entry.size}, text);
        });
        return slot == nullptr ? no_text : *slot;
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
    static constexpr std::size_t block_size = 64 * 1024;
    // The first block is small and each next one twice as large, up to block_size: a run keeps
    // four tables per file read until the merge, and a small file's tables hold a few bytes.
    static constexpr std::size_t first_block_size = 256;

    struct Entry {
        const char* data;
        std::uint64_t hash;  // compared before the bytes, and kept for regrowing the table
        std::size_t size;
    };

    static bool is_empty(TextId id) noexcept { return id == no_text; }
    static std::uint64_t hash_of(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

    // Copies the text into a block; a text of more than a quarter block gets a block of its own.
    const char* store(std::string_view text) {
        if (text.size() > block_size / 4) {
            auto& own = large_.emplace_back(std::make_unique<char[]>(text.size()));
            std::memcpy(own.get(), text.data(), text.size());
            return own.get();
        }
        if (blocks_.empty() || current_block_size_ - used_ < text.size()) {
            current_block_size_ = blocks_.empty() ? first_block_size : std::min(block_size, 2 * current_block_size_);
            while (current_block_size_ < text.size()) current_block_size_ *= 2;
            blocks_.push_back(std::make_unique<char[]>(current_block_size_));
            used_ = 0;
        }
        char* stored = blocks_.back().get() + used_;
        if (!text.empty()) std::memcpy(stored, text.data(), text.size());
        used_ += text.size();
        return stored;
    }

    std::vector<Entry> entries_;
    ProbeTable<TextId> slots_{no_text};
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<std::unique_ptr<char[]>> large_;
    std::size_t used_ = 0;
    std::size_t current_block_size_ = 0;
    std::string joined_;
};

}  // namespace mutcontextor
