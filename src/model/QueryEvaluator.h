#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/WeightTable.h"

namespace rankvane {

// One query token found in tf, with the idf it is multiplied by.
struct QueryTerm {
    const WeightColumn* column;
    double idf;
};

// Scores one query at a time, touching only the documents that some query
// term lists (or whose absent weight is an exception); every other document
// shares one score. The result equals the dense fold
//     score[d] = tf[t][d] * idf[t] + score[d]   (query order, from +0.0)
// bit for bit: adding a product of +-0 leaves an accumulator unchanged, since
// an accumulator that starts at +0.0 never becomes -0.0.
class QueryEvaluator {
public:
    explicit QueryEvaluator(std::uint64_t doc_count) : doc_count_(doc_count) {}

    void evaluate(const std::vector<QueryTerm>& terms);

    // All scores in document order.
    void dense_scores(std::vector<double>& out) const;
    // The best n documents: higher score first, equal scores by ascending
    // index, NaN after every number.
    void top_n(std::uint64_t n, std::vector<double>& scores, std::vector<std::uint64_t>& docs) const;

private:
    void ensure_arrays();
    void next_term_epoch();
    inline void apply(DocId doc, double product);

    std::uint64_t doc_count_;
    std::vector<double> acc_;
    std::vector<std::uint32_t> touched_epoch_;
    std::vector<std::uint32_t> visited_epoch_;
    std::vector<DocId> touched_;
    std::uint32_t query_epoch_ = 0;
    std::uint32_t term_epoch_ = 0;
    double untouched_score_ = 0.0;
};

}  // namespace rankvane
