// The record list of one call: compact mutation records that refer to a table of distinct texts.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors.hpp"

namespace mutcontextor {

using TextId = std::uint32_t;
using SiteId = std::uint32_t;

// Every distinct text of a call is stored once; records hold its number. Record keys repeat for
// every record of a sample and labels number only a few hundred, so this keeps records small
// and hands the result conversion its distinct strings directly.
class TextTable {
public:
    TextId intern(std::string_view text) {
        if (auto found = ids_.find(text); found != ids_.end()) return found->second;
        if (texts_.size() >= std::numeric_limits<TextId>::max())
            throw InternalError("too many distinct texts in one call");
        // A deque never moves its elements, so the views used as map keys stay valid.
        const std::string& stored = texts_.emplace_back(text);
        const auto id = static_cast<TextId>(texts_.size() - 1);
        ids_.emplace(std::string_view(stored), id);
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
        const std::string_view text = texts_[id];
        return text.size() == first.size() + separator.size() + second.size() && text.starts_with(first) &&
               text.substr(first.size(), separator.size()) == separator && text.ends_with(second);
    }

    std::string_view operator[](TextId id) const noexcept { return texts_[id]; }
    std::size_t size() const noexcept { return texts_.size(); }

private:
    std::deque<std::string> texts_;
    std::unordered_map<std::string_view, TextId> ids_;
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
