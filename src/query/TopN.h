#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "query/AllowedDocs.h"
#include "query/QueryScratch.h"

namespace rankvane {

// How one query's top n is found. Every strategy gives the result of a full
// sort of the exact scores under the total order (higher score first, equal
// scores by ascending index, NaN last); they differ only in what they read.
enum class TopNStrategy {
    automatic,         // the cheapest strategy that applies
    exhaustive,        // score every listed document, then select
    rank_ordered,      // walk documents by decreasing weight, stop early
    bound_and_refine,  // bound partial sums, score only the candidates
    block_max,         // visit documents in order, skip blocks under the threshold
};

// Early termination pays while n is small next to the documents it skips:
// prune only when n * kPruneDocsPerResult <= N.
constexpr std::uint64_t kPruneDocsPerResult = 64;

// A visit of the rank-ordered walk (cursors compared, a bound, maybe the
// exact fold) costs about what adding this many listed entries per query term
// to a dense accumulator does (each visit compares every cursor): a walk
// that would visit more ranks than the query's listed entries over this
// number times its terms gives way to the exhaustive path. Short walks always
// run: kMinWalkVisits.
constexpr std::uint64_t kListedPerWalkVisitPerTerm = 4;
constexpr std::uint64_t kMinWalkVisits = 64;

// A block-max visit (cursors compared, block bounds, lookups in the other
// lists, a weight computed from its count) costs about what adding this many
// listed entries to a dense accumulator does. Queries whose terms are all
// common visit nearly every document: past the budget they give way to the
// exhaustive path (on IMDB counts spans at n = 10, budgets of 8 to 64
// entries per visit came out within the machine's noise of one another; 32
// was the best of two rounds).
constexpr std::uint64_t kListedPerBlockMaxVisit = 32;

// Block-max pays on large collections and small n only. Below
// kBlockMaxMinDocs documents the dense accumulator stays in cache, and
// scoring every listed entry (long counts lists read as plain arrays) beat
// the walk at n = 10 on IMDB and Debian by 1.3x to 1.55x; the walk won by
// 1.1x to 1.2x on 250,000 synthetic documents and 1.45x on 1,000,000. At
// n = 1000 the exhaustive path was 2x faster on both synthetic sizes: the
// walk is tried only while n * kBlockMaxDocsPerResult <= N.
constexpr std::uint64_t kBlockMaxMinDocs = std::uint64_t{1} << 17;
constexpr std::uint64_t kBlockMaxDocsPerResult = 4096;

// Pruning loses to the exhaustive path on longer queries: every visit
// compares more cursors, and the bounds, summed over more terms, stop the
// walk later (on Debian title queries of 8 terms or more the walk cost 1.3x
// to 2.3x the exhaustive path at n = 10).
constexpr std::size_t kMaxPrunedTerms = 7;

// The rank-ordered walk cannot place the exceptions to the absent weight nor
// the unranked documents: it scores them apart, each with a binary search per
// term, before it can prune anything. A few thousand keep that cost small
// beside the walk; more send the query to the other strategies.
constexpr std::size_t kMaxDocsSetApart = 4096;

// The pruning strategies compare bounds that are sums formed in another
// order than the exact fold; their relative rounding error, about the number
// of terms times 2^-53, stays far below this for any practical query.
constexpr double kBoundRelativeMargin = 1e-9;

// The margin a bound on sums of products of total `magnitude` is widened by;
// the smallest subnormal keeps it positive when every product is zero.
inline double bound_margin(double magnitude) {
    return magnitude * kBoundRelativeMargin + std::numeric_limits<double>::denorm_min();
}

// The best n documents of one query into `scores` and `docs`. Returns false
// only when `strategy` forces a path that this query does not allow; the
// automatic strategy always succeeds. With `allowed`, only allowed documents
// are admitted, by every strategy, and the result may be shorter than n.
bool top_n(QueryScratch& scratch, std::uint64_t doc_count, const std::vector<QueryTerm>& terms, std::uint64_t n,
           TopNStrategy strategy, std::vector<double>& scores, std::vector<std::uint64_t>& docs,
           const AllowedDocs* allowed = nullptr);

}  // namespace rankvane
