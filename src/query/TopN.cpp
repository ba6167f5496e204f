#include "query/TopN.h"

#include "query/BoundAndRefine.h"
#include "query/RankOrdered.h"

namespace rankvane {

bool top_n(QueryEvaluator& scratch, std::uint64_t doc_count, const std::vector<QueryTerm>& terms, std::uint64_t n,
           TopNStrategy strategy, std::vector<double>& scores, std::vector<std::uint64_t>& docs) {
    switch (strategy) {
        case TopNStrategy::rank_ordered:
            return ranked_top_n(doc_count, terms, n, scores, docs);
        case TopNStrategy::bound_and_refine:
            return bound_and_refine_top_n(scratch, doc_count, terms, n, scores, docs);
        case TopNStrategy::exhaustive:
            break;
        case TopNStrategy::automatic: {
            const bool prune = n * kPruneDocsPerResult <= doc_count;
            if (prune && (ranked_top_n(doc_count, terms, n, scores, docs) ||
                          bound_and_refine_top_n(scratch, doc_count, terms, n, scores, docs)))
                return true;
            break;
        }
    }
    if (scratch.dense_top_n(doc_count, terms, n, scores, docs)) return true;
    scratch.evaluate(doc_count, terms);
    scratch.top_n(n, scores, docs);
    return true;
}

}  // namespace rankvane
