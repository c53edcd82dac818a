// An open-addressed hash table with linear probing over a power-of-two vector of slots. It knows
// nothing of what the slots hold: callers say which slot is empty, how a slot hashes, and which
// slot matches. The text table and the label cache are both built on it.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace mutcontextor {

template <class Slot>
class ProbeTable {
public:
    explicit ProbeTable(Slot empty) : empty_(std::move(empty)) {}

    // The slot matching `matches`, or the empty slot where such an entry belongs. `is_empty` tells
    // an empty slot. Makes the first slots on first use.
    template <class IsEmpty, class Matches>
    Slot& find(std::uint64_t hash, IsEmpty&& is_empty, Matches&& matches) {
        if (slots_.empty()) slots_.assign(first_size, empty_);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (is_empty(slot) || matches(slot)) return slot;
        }
    }

    template <class IsEmpty, class Matches>
    const Slot* lookup(std::uint64_t hash, IsEmpty&& is_empty, Matches&& matches) const noexcept {
        if (slots_.empty()) return nullptr;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (is_empty(slot)) return nullptr;
            if (matches(slot)) return &slot;
        }
    }

    // Counts one more entry; doubles the table and re-places every entry by `hash_of` once it is
    // half full. A slot reference from `find` is invalid after this.
    template <class IsEmpty, class HashOf>
    void added(IsEmpty&& is_empty, HashOf&& hash_of) {
        if (++used_ * 2 <= slots_.size()) return;
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size() * 2, empty_);
        const std::size_t mask = slots_.size() - 1;
        for (Slot& slot : old) {
            if (is_empty(slot)) continue;
            std::size_t i = static_cast<std::size_t>(hash_of(slot)) & mask;
            while (!is_empty(slots_[i])) i = (i + 1) & mask;
            slots_[i] = std::move(slot);
        }
    }

    std::size_t size() const noexcept { return used_; }

private:
    static constexpr std::size_t first_size = 64;
    Slot empty_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

}  // namespace mutcontextor
