#include "query/TopN.h"

#include <algorithm>
#include <limits>
#include <new>

#include "index/SystemLimits.h"
#include "query/BlockMaxScore.h"
#include "query/BoundAndRefine.h"
#include "query/RankOrdered.h"

namespace rankvane {

namespace {

std::uint64_t listed_entries(const std::vector<QueryTerm>& terms) {
    std::uint64_t listed = 0;
    for (const QueryTerm& term : terms)
        if (lists_any(*term.column)) listed += term.column->listed_end - term.column->listed_begin;
    return listed;
}

// The ranks a walk may visit before scoring every listed entry is cheaper.
std::uint64_t walk_budget(const std::vector<QueryTerm>& terms) {
    const std::uint64_t listed = listed_entries(terms);
    const std::uint64_t visit_cost = kListedPerWalkVisitPerTerm * std::max<std::uint64_t>(1, terms.size());
    return kMinWalkVisits + listed / visit_cost;
}

// The documents a block-max walk may visit before scoring every listed
// entry is cheaper.
std::uint64_t block_max_budget(const std::vector<QueryTerm>& terms) {
    return kMinWalkVisits + listed_entries(terms) / kListedPerBlockMaxVisit;
}

constexpr std::uint64_t kNoBudget = std::numeric_limits<std::uint64_t>::max();

}  // namespace

namespace {

// Results this large are checked against the memory left before any of them
// is allocated: MemoryError comes at once, the same on every path, instead
// of from whichever allocation fails first.
constexpr std::uint64_t kResultEntriesWorthChecking = std::uint64_t{1} << 24;

void refuse_result_beyond_memory(std::uint64_t entries) {
    if (entries < kResultEntriesWorthChecking) return;
    constexpr double kBytesPerEntry = sizeof(double) + sizeof(std::uint64_t);  // a score and an index
    if (static_cast<double>(entries) * kBytesPerEntry > static_cast<double>(memory_left())) throw std::bad_alloc();
}

}  // namespace

bool top_n(QueryEvaluator& scratch, std::uint64_t doc_count, const std::vector<QueryTerm>& terms, std::uint64_t n,
           TopNStrategy strategy, std::vector<double>& scores, std::vector<std::uint64_t>& docs,
           const AllowedDocs* allowed) {
    refuse_result_beyond_memory(std::min(n, doc_count));
    // A filter goes into every strategy: each checks it where it admits a
    // candidate, so the n-th score it prunes by is that of allowed documents.
    switch (strategy) {
        case TopNStrategy::rank_ordered:
            return ranked_top_n(doc_count, terms, n, scores, docs, kNoBudget, nullptr, allowed);
        case TopNStrategy::bound_and_refine:
            return bound_and_refine_top_n(scratch, doc_count, terms, n, scores, docs, allowed);
        case TopNStrategy::block_max:
            return block_max_top_n(doc_count, terms, n, scores, docs, kNoBudget, allowed);
        case TopNStrategy::exhaustive:
            break;
        case TopNStrategy::automatic: {
            if (n * kPruneDocsPerResult > doc_count || terms.size() > kMaxPrunedTerms) break;
            bool gave_up = false;
            if (ranked_top_n(doc_count, terms, n, scores, docs, walk_budget(terms), &gave_up, allowed)) return true;
            if (gave_up) break;
            // Weights that vary per entry have block maxima to skip by.
            if (has_block_maxima(terms)) {
                if (block_max_top_n(doc_count, terms, n, scores, docs, block_max_budget(terms), allowed)) return true;
            } else if (bound_and_refine_top_n(scratch, doc_count, terms, n, scores, docs, allowed)) {
                return true;
            }
            break;
        }
    }
    if (scratch.dense_top_n(doc_count, terms, n, scores, docs, allowed)) return true;
    scratch.evaluate(doc_count, terms);
    scratch.top_n(n, scores, docs, allowed == nullptr ? nullptr : allowed->flags());
    return true;
}

}  // namespace rankvane
