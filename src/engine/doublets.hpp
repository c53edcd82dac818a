// Pairing of adjacent single-base substitutions into doublets. Callers often write a doublet base
// substitution as two records on adjacent positions; two substitutions of one key (sample) on
// adjacent positions of one chromosome are one doublet, and a maximal run of three or more is a
// multi-base substitution. The pairing is over the records kept, one site at a time, its records
// sorted by position (ties in input order), in one pass.
#pragma once

#include <cstdint>
#include <vector>

namespace mutcontextor::engine {

// `consumed`: the second of a pair once the scan has counted or skipped the pair at its first.
enum class Pairing : std::uint8_t { single, first, second, multi_base, consumed };

// Per key, the run of adjacent substitutions being followed: its last position and its records.
class SubstitutionPairer {
public:
    SubstitutionPairer() = default;

    // Marks `roles[i]` of every substitution among `records` (sorted by position), which
    // `is_substitution(record)` picks; `roles` has one entry per record, single to begin with.
    // A second substitution of a key at a position it already has joins no run: it stays single.
    template <class Record, class KeyOf, class IsSubstitution>
    void pair(const Record* records, std::size_t count, KeyOf key_of, IsSubstitution is_substitution,
              std::vector<Pairing>& roles) {
        roles.assign(count, Pairing::single);
        touched_.clear();
        for (std::size_t i = 0; i < count; ++i) {
            if (!is_substitution(records[i])) continue;
            const std::uint64_t position = records[i].position;
            const std::size_t key = key_of(records[i]);
            // Grown to the keys met, not to every key of the run: a thread scans only some sites.
            if (key >= runs_.size()) runs_.resize(key + 1);
            Run& run = runs_[key];
            if (run.members.empty()) touched_.push_back(key);
            if (!run.members.empty() && run.last == position) continue;  // a second one at the same place
            if (!run.members.empty() && run.last + 1 != position) close(run, roles);
            run.members.push_back(i);
            run.last = position;
        }
        for (const std::size_t key : touched_) close(runs_[key], roles);
    }

private:
    struct Run {
        std::uint64_t last = 0;
        std::vector<std::size_t> members;
    };

    static void close(Run& run, std::vector<Pairing>& roles) {
        if (run.members.size() == 2) {
            roles[run.members[0]] = Pairing::first;
            roles[run.members[1]] = Pairing::second;
        } else if (run.members.size() >= 3) {
            for (const std::size_t member : run.members) roles[member] = Pairing::multi_base;
        }
        run.members.clear();
    }

    std::vector<Run> runs_;  // by key
    std::vector<std::size_t> touched_;
};

}  // namespace mutcontextor::engine
