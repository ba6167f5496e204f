#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "query/AllowedDocs.h"
#include "query/Exhaustive.h"

namespace rankvane {

// Whether block-max MaxScore applies to the query: every product bounded
// (finite, non-negative), every absent product +-0, some term listing an
// entry.
bool block_max_applies(const QueryPlan& plan);

// The top n of one query by block-max MaxScore, for columns whose weights
// vary per entry: documents are visited in ascending order, terms whose
// bounds together cannot reach the n-th score only looked up, and whole
// blocks of postings skipped where their maxima cannot. Only for a query it
// applies to. Returns false when n is 0 or fewer than n documents score above
// zero (the exhaustive path places them among the unlisted ones), or when it
// would visit more than `visit_budget` documents. With `allowed`, only
// flagged documents are scored; fewer than n of them listed also returns
// false.
bool block_max_top_n(const QueryPlan& plan, std::uint64_t n, std::vector<double>& scores,
                     std::vector<std::uint64_t>& docs,
                     std::uint64_t visit_budget = std::numeric_limits<std::uint64_t>::max(),
                     const AllowedDocs* allowed = nullptr);

}  // namespace rankvane
