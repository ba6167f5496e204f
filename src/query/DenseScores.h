#pragma once

#include <cstdint>
#include <vector>

#include "query/Exhaustive.h"

namespace rankvane {

// One query's scores for every document, written into row[0, doc_count):
// the dense fold row[d] = tf[t][d] * idf[t] + row[d], term by term in query
// order from +0.0, the same bits the sparse evaluator gives. For callers that
// want every score anyway (an array the caller owns): no touched set, no
// per-document slots.
void dense_scores(std::uint64_t doc_count, const std::vector<QueryTerm>& terms, double* row);

}  // namespace rankvane
