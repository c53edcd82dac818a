// The annotation's columns, gathered after the scan.
#pragma once

#include <vector>

#include "engine/merging.hpp"
#include "engine/scan.hpp"
#include "engine/vocabulary.hpp"

namespace mutcontextor::engine {

// The annotation's columns, in input order. Texts are coded by first appearance in that order.
void collect_annotation(const Merged& merged, ScanShared& shared, std::vector<ScanTally>& tallies, Result& result);

}  // namespace mutcontextor::engine
