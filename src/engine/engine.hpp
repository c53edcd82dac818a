// The toolkit's engine: reads variant files of three formats in threads, opens each chromosome
// file once and visits its variants in position order, and counts catalogues or labels every
// variant. It applies the same line rules, strand normalisation and labels as parse_vcf_files,
// and counts every variant it leaves out by its reason instead of failing.
#pragma once

#include <optional>

#include "engine/sbs.hpp"
#include "engine/vocabulary.hpp"

namespace mutcontextor::engine {

// Runs the request; the result, or the failure that ended it. Cancelling through `progress`
// ends it with a failure of error number EINTR.
std::optional<RunFailure> run(const Request& request, Progress& progress, Result& result);

}  // namespace mutcontextor::engine
