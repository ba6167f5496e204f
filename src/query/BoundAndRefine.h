#pragma once

#include <cstdint>
#include <vector>

#include "query/AllowedDocs.h"
#include "query/Exhaustive.h"

namespace rankvane {

// Whether bound-and-refine applies to the query: two distinct terms or
// more that list entries, every product bounded (finite, non-negative),
// every absent product +-0.
bool bound_and_refine_applies(const QueryPlan& plan);

// The top n of one query without scoring every listed document: terms are
// summed in order of decreasing bound until the documents not yet seen cannot
// reach the n-th score, then only the surviving candidates are scored exactly,
// in query order. The partial sums live in the slots of `scratch`.
// Only for a query it applies to. Returns false (leaving the work to the
// exhaustive fold) when n is 0 or fewer than n documents score above zero.
// With `allowed`, only flagged documents take partial sums, so only they set
// the threshold and rank.
bool bound_and_refine_top_n(SparseEvaluator& scratch, const QueryPlan& plan, std::uint64_t n,
                            std::vector<double>& scores, std::vector<std::uint64_t>& docs,
                            const AllowedDocs* allowed = nullptr);

}  // namespace rankvane
