#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "query/AllowedDocs.h"
#include "query/Exhaustive.h"

namespace rankvane {

// Top-n of one query whose terms all take their listed weights from one
// per-document vector (the presence models): documents are visited in order
// of decreasing weight, MaxScore-style over the rank-ordered postings, and the
// walk stops once no later document can reach the n-th score. Every visited
// document is scored by the exact fold, so the result is that of exhaustive
// evaluation. Returns false when the query does not allow it, or when the
// walk would visit more than `visit_budget` ranks (`gave_up` then tells).
// With `allowed`, only flagged documents are scored; fewer than n of them
// listed also returns false.
bool ranked_top_n(std::uint64_t doc_count, const std::vector<QueryTerm>& terms, std::uint64_t n,
                  std::vector<double>& scores, std::vector<std::uint64_t>& docs,
                  std::uint64_t visit_budget = std::numeric_limits<std::uint64_t>::max(), bool* gave_up = nullptr,
                  const AllowedDocs* allowed = nullptr);

}  // namespace rankvane
