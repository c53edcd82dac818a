// The site index: record numbers grouped by genome build and chromosome.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/records.hpp"

namespace mutcontextor {

using RecordNumbers = std::vector<std::uint64_t>;
using ChromosomeMap = std::unordered_map<std::string, RecordNumbers>;
using SiteIndex = std::unordered_map<std::string, ChromosomeMap>;

// Groups the record numbers by genome build and chromosome, each list ascending.
SiteIndex build_site_index(const RecordList& list);

std::uint64_t indexed_record_count(const SiteIndex& index) noexcept;

}  // namespace mutcontextor
