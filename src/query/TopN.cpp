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

// The ranks a walk may visit before scoring every listed entry is cheaper.
std::uint64_t walk_budget(const QueryPlan& plan) {
    const std::uint64_t visit_cost = kListedPerWalkVisitPerTerm * std::max<std::uint64_t>(1, plan.term_count());
    return kMinWalkVisits + plan.listed_total / visit_cost;
}

// The documents a block-max walk may visit before scoring every listed
// entry is cheaper.
std::uint64_t block_max_budget(const QueryPlan& plan) {
    return kMinWalkVisits + plan.listed_total / kListedPerBlockMaxVisit;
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

namespace {

// Pruning pays while n is small next to the documents it skips and the query
// short.
bool worth_pruning(const QueryPlan& plan, std::uint64_t n) {
    return n * kPruneDocsPerResult <= plan.doc_count && plan.term_count() <= kMaxPrunedTerms;
}

bool block_max_pays(const QueryPlan& plan, std::uint64_t n) {
    return plan.doc_count >= kBlockMaxMinDocs && n * kBlockMaxDocsPerResult <= plan.doc_count;
}

// The cheapest pruning strategy that applies, within the budgets that make
// it cheaper than the exhaustive path. False when none applies or the one
// tried must leave the query to the exhaustive path.
bool pruned_top_n(QueryScratch& scratch, const QueryPlan& plan, std::uint64_t n, std::vector<double>& scores,
                  std::vector<std::uint64_t>& docs, const AllowedDocs* allowed) {
    if (ranked_applies(plan)) {
        bool gave_up = false;
        if (ranked_top_n(plan, n, scores, docs, walk_budget(plan), &gave_up, allowed)) return true;
        if (gave_up) return false;
    }
    // Weights that vary per entry have block maxima to skip by.
    if (plan.any_block_maxima) {
        return block_max_pays(plan, n) && block_max_applies(plan) &&
               block_max_top_n(plan, n, scores, docs, block_max_budget(plan), allowed);
    }
    return bound_and_refine_applies(plan) && bound_and_refine_top_n(scratch.sparse, plan, n, scores, docs, allowed);
}

// A forced strategy; false when it does not apply to the query or gives it up.
bool forced_top_n(QueryScratch& scratch, const QueryPlan& plan, std::uint64_t n, TopNStrategy strategy,
                  std::vector<double>& scores, std::vector<std::uint64_t>& docs, const AllowedDocs* allowed) {
    switch (strategy) {
        case TopNStrategy::rank_ordered:
            return ranked_applies(plan) && ranked_top_n(plan, n, scores, docs, kNoBudget, nullptr, allowed);
        case TopNStrategy::bound_and_refine:
            return bound_and_refine_applies(plan) &&
                   bound_and_refine_top_n(scratch.sparse, plan, n, scores, docs, allowed);
        case TopNStrategy::block_max:
            return block_max_applies(plan) && block_max_top_n(plan, n, scores, docs, kNoBudget, allowed);
        case TopNStrategy::automatic:
        case TopNStrategy::exhaustive:
            break;
    }
    return false;
}

// Every listed document scored: by the dense accumulator where only listed
// entries add anything and the query lists enough of them, else sparsely.
void exhaustive_top_n(QueryScratch& scratch, const QueryPlan& plan, std::uint64_t n, std::vector<double>& scores,
                      std::vector<std::uint64_t>& docs, const AllowedDocs* allowed) {
    if (DenseAccumulator::applies(plan)) return scratch.dense.top_n(plan, n, scores, docs, allowed);
    scratch.sparse.evaluate(plan);
    scratch.sparse.top_n(n, scores, docs, allowed == nullptr ? nullptr : allowed->flags());
}

}  // namespace

bool top_n(QueryScratch& scratch, std::uint64_t doc_count, const std::vector<QueryTerm>& terms, std::uint64_t n,
           TopNStrategy strategy, std::vector<double>& scores, std::vector<std::uint64_t>& docs,
           const AllowedDocs* allowed) {
    refuse_result_beyond_memory(std::min(n, doc_count));
    QueryPlan& plan = scratch.plan;
    plan.build(doc_count, terms);
    // A filter goes into every strategy: each checks it where it admits a
    // candidate, so the n-th score it prunes by is that of allowed documents.
    switch (strategy) {
        case TopNStrategy::rank_ordered:
        case TopNStrategy::bound_and_refine:
        case TopNStrategy::block_max:
            return forced_top_n(scratch, plan, n, strategy, scores, docs, allowed);
        case TopNStrategy::automatic:
            if (worth_pruning(plan, n) && pruned_top_n(scratch, plan, n, scores, docs, allowed)) return true;
            break;
        case TopNStrategy::exhaustive:
            break;
    }
    exhaustive_top_n(scratch, plan, n, scores, docs, allowed);
    return true;
}

}  // namespace rankvane
