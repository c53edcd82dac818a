// The site index: record numbers grouped by genome build and chromosome.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#include "core/site_index.hpp"

namespace mutcontextor {

SiteIndex build_site_index(const RecordList& list) {
    // Group by the interned site first, so each record costs a vector append, not two string lookups.
    std::vector<RecordNumbers> by_site(list.sites.size());
    for (std::uint64_t number = 0; number < list.records.size(); ++number)
        by_site[list.records[number].site].push_back(number);

    SiteIndex index;
    for (SiteId site = 0; site < by_site.size(); ++site) {
        if (by_site[site].empty()) continue;
        const Site& names = list.sites[site];
        ChromosomeMap& chromosomes = index[std::string(list.texts[names.build])];
        chromosomes.emplace(std::string(list.texts[names.chromosome]), std::move(by_site[site]));
    }
    return index;
}

std::uint64_t indexed_record_count(const SiteIndex& index) noexcept {
    std::uint64_t count = 0;
    for (const auto& [build, chromosomes] : index)
        for (const auto& [chromosome, numbers] : chromosomes) count += numbers.size();
    return count;
}

}  // namespace mutcontextor
