#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "query/Exhaustive.h"

namespace rankvane {

// One distinct column of a query that a pruning strategy walks, with its
// listed range below doc_count.
struct PrunedTerm {
    const WeightColumn* column;
    double idf;
    const DocId* docs;
    std::size_t begin;
    std::size_t end;
    double high;   // bound on the product of one occurrence
    double upper;  // bound on the summed products of all its occurrences
    int occurrences;
};

// The terms of a query that pruning may bound: every product finite and
// non-negative, every absent product +-0 below doc_count, so a partial sum
// bounds the final score from below and a sum of bounds from above. Repeated
// terms share one PrunedTerm, walked once.
struct PrunedTerms {
    std::vector<PrunedTerm> distinct;
    std::vector<int> distinct_of_term;  // -1 for a term that lists nothing
    // The widening of every comparison of a bound with a threshold: sums of
    // bounds are formed in another order than the exact fold.
    double margin = 0.0;

    // False when some term breaks the conditions above.
    bool collect(std::uint64_t doc_count, const std::vector<QueryTerm>& terms);
};

}  // namespace rankvane
