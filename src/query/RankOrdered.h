#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "query/AllowedDocs.h"
#include "query/Exhaustive.h"

namespace rankvane {

// Whether the rank-ordered walk applies to the query: every term that
// lists an entry takes its weights from one per-document vector with a rank
// index, every term shares one absent rule no larger than any listed weight,
// every idf is finite and non-negative, and few documents lie outside the
// rank order.
bool ranked_applies(const QueryPlan& plan);

// Top-n of one query the walk applies to: documents are visited in order of
// decreasing weight, MaxScore-style over the rank-ordered postings, and the
// walk stops once no later document can reach the n-th score. Every visited
// document is scored by the exact fold, so the result is that of exhaustive
// evaluation. Returns false when n is 0, when fewer than n documents score
// above the documents in no list (with `allowed`, fewer than n allowed ones),
// or when the walk would visit more than `visit_budget` ranks (`gave_up` then
// tells).
bool ranked_top_n(const QueryPlan& plan, std::uint64_t n, std::vector<double>& scores,
                  std::vector<std::uint64_t>& docs,
                  std::uint64_t visit_budget = std::numeric_limits<std::uint64_t>::max(), bool* gave_up = nullptr,
                  const AllowedDocs* allowed = nullptr);

}  // namespace rankvane
