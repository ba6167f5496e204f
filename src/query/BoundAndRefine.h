#pragma once

#include <cstdint>
#include <vector>

#include "query/AllowedDocs.h"
#include "query/Exhaustive.h"

namespace rankvane {

// The top n of one query without scoring every listed document: terms are
// summed in order of decreasing bound until the documents not yet seen cannot
// reach the n-th score, then only the surviving candidates are scored exactly,
// in query order. The partial sums live in the accumulators of `scratch`.
// Returns false (leaving the work to the exhaustive fold) when the query does
// not allow it or pruning would not pay. With `allowed`, only flagged
// documents take partial sums, so only they set the threshold and rank.
bool bound_and_refine_top_n(QueryEvaluator& scratch, std::uint64_t doc_count, const std::vector<QueryTerm>& terms,
                            std::uint64_t n, std::vector<double>& scores, std::vector<std::uint64_t>& docs,
                            const AllowedDocs* allowed = nullptr);

}  // namespace rankvane
