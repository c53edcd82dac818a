// The annotation's columns, gathered after the scan.
#pragma once

#include <vector>

#include "engine/merging.hpp"
#include "engine/scan.hpp"
#include "engine/vocabulary.hpp"

namespace mutcontextor::engine {

// The annotation's columns, in input order. Texts are coded by first appearance in that order.
void collect_annotation(const Merged& merged, ScanShared& shared, std::vector<ScanTally>& tallies, Result& result);

// The lean rows of a run whose request asks for `rows_by_site` (substitutions alone): key,
// chromosome, position, label and record number of each kept one, by key, then site (sites in
// order of first appearance in the input, as chromosomes are coded), then position, then input
// order. Labels are coded in no order that means anything. Gathered on `threads` threads.
void collect_sites(const Merged& merged, ScanShared& shared, std::vector<ScanTally>& tallies, unsigned threads,
                   Progress& progress, Result& result);

}  // namespace mutcontextor::engine
