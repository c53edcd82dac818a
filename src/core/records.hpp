// The record list of one call: compact mutation records that refer to a table of distinct texts.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/text_table.hpp"

namespace mutcontextor {

using SiteId = std::uint32_t;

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
