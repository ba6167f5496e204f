#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "query/AllowedDocs.h"
#include "query/Exhaustive.h"

namespace rankvane {

// The top n of one query by block-max MaxScore, for columns whose weights
// vary per entry: documents are visited in ascending order, terms whose
// bounds together cannot reach the n-th score only looked up, and whole
// blocks of postings skipped where their maxima cannot. Returns false when
// the query does not allow it (or fewer than n documents score above zero,
// which the exhaustive path places among the unlisted ones), or when it would
// visit more than `visit_budget` documents. With `allowed`, only flagged
// documents are scored; fewer than n of them listed also returns false.
bool block_max_top_n(std::uint64_t doc_count, const std::vector<QueryTerm>& terms, std::uint64_t n,
                     std::vector<double>& scores, std::vector<std::uint64_t>& docs,
                     std::uint64_t visit_budget = std::numeric_limits<std::uint64_t>::max(),
                     const AllowedDocs* allowed = nullptr);

// Whether some term of the query has block maxima to skip by.
bool has_block_maxima(const std::vector<QueryTerm>& terms);

}  // namespace rankvane
