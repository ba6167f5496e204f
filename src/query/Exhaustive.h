#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "index/WeightTable.h"
#include "query/QueryPlan.h"

namespace rankvane {

struct Candidate;

// The scores of one query, held sparsely: every document outside `touched`
// has `untouched_score`.
struct SparseScores {
    double untouched_score = 0.0;
    std::vector<std::pair<DocId, double>> touched;
};

// Scores of a query batch, each query held sparsely; converted to dense lists
// only when handed to Python.
struct ScoreBatch {
    std::uint64_t doc_count = 0;
    std::vector<SparseScores> queries;
};

// Scores one query at a time, touching only the documents that some query
// term lists (or whose absent weight is an exception); every other document
// shares one score, and a large corpus pays only for the documents touched. The result equals the dense fold
//     score[d] = tf[t][d] * idf[t] + score[d]   (query order, from +0.0)
// bit for bit: adding a product of +-0 leaves an accumulator unchanged, since
// an accumulator that starts at +0.0 never becomes -0.0.
class SparseEvaluator {
public:
    void evaluate(std::uint64_t doc_count, const std::vector<QueryTerm>& terms);
    void evaluate(const QueryPlan& plan);

    void sparse_scores(SparseScores& out) const;
    // The best n documents: higher score first, equal scores by ascending
    // index, NaN after every number. With `allowed` (a flag per document),
    // only the flagged documents, so there may be fewer than n.
    void top_n(std::uint64_t n, std::vector<double>& scores, std::vector<std::uint64_t>& docs,
               const std::uint8_t* allowed = nullptr) const;

    // The same per-document slots as partial sums, for a strategy that adds
    // its own products: a fresh set for `doc_count` documents, where a
    // document's sum starts at +0.0 and the document joins touched() on the
    // first call of partial_sum.
    void start_partial_sums(std::uint64_t doc_count) { prepare(doc_count); }
    double& partial_sum(DocId doc) { return touch(doc); }
    double partial_sum_of(DocId doc) const { return slots_[doc].acc; }
    const std::vector<DocId>& touched() const { return touched_; }

private:
    struct DocSlot {
        double acc;
        std::uint32_t touched_epoch;
        std::uint32_t visited_epoch;
    };
    struct FreeDeleter {
        void operator()(void* memory) const { std::free(memory); }
    };

    void prepare(std::uint64_t doc_count);
    // The accumulator of `doc`, set to the untouched score on its first use
    // in this query.
    double& touch(DocId doc) {
        DocSlot& slot = slots_[doc];
        if (slot.touched_epoch != query_epoch_) {
            slot.touched_epoch = query_epoch_;
            slot.acc = untouched_score_;
            touched_.push_back(doc);
        }
        return slot.acc;
    }
    template <bool kTrackVisits>
    void add_term(const PlannedTerm& term, double idf);
    template <bool kTrackVisits>
    void add_listed(const PlannedTerm& term, double idf);
    template <bool kTrackVisits>
    void add_exceptions(const PlannedTerm& term, double idf);
    void add_fill_where_unvisited(double fill_product);
    template <bool kTrackVisits>
    inline void apply(DocId doc, double product);
    bool is_touched(std::uint64_t doc) const { return slots_[doc].touched_epoch == query_epoch_; }
    // The best n touched documents, best first: a bounded heap for a small
    // n, a linear-time selection for a large one.
    std::vector<Candidate> best_touched_by_heap(std::uint64_t n, const std::uint8_t* allowed) const;
    std::vector<Candidate> best_touched_by_selection(std::uint64_t n) const;
    std::vector<std::uint64_t> first_untouched(std::uint64_t n, const std::uint8_t* allowed) const;

    std::uint64_t doc_count_ = 0;
    // Zeroed pages from calloc: a large corpus pays only for the documents
    // its queries touch, and the epochs spare a clear per query.
    std::unique_ptr<DocSlot[], FreeDeleter> slots_;
    std::uint64_t slot_count_ = 0;
    std::vector<DocId> touched_;
    std::uint32_t query_epoch_ = 0;
    std::uint32_t term_epoch_ = 0;
    double untouched_score_ = 0.0;
};

}  // namespace rankvane
