#include "query/BoundAndRefine.h"

#include <algorithm>
#include <cmath>

#include "query/Gallop.h"
#include "query/PrunedTerms.h"
#include "query/TopN.h"
#include "query/TopNHeap.h"

namespace rankvane {

namespace {

// Whether phase 1 may stop is checked with a pass over the partial sums:
// below this many postings a term costs less to add than the check.
constexpr std::size_t kMinPostingsWorthChecking = 256;
// A posting is a random access to its slot, the check a sequential read of
// each partial sum: the check pays once a term's postings reach a quarter of
// the partial sums.
constexpr std::size_t kPartialSumsPerPostingChecked = 4;
// A merge step is one predictable comparison, a gallop about 2 log2 of the
// gap in unpredictable ones: merging wins up to gaps of a few dozen.
constexpr std::size_t kMergePostingsPerCandidate = 32;

// The n-th largest of `values` (reordered), n >= 1.
double nth_largest(std::vector<double>& values, std::uint64_t n) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n - 1), values.end(),
                     [](double a, double b) { return a > b; });
    return values[n - 1];
}

// Calls found(c, entry) for each candidate c that the term lists, with the
// entry that lists it. Candidates are ascending, so one forward pass over the
// postings serves them all, stepping one entry at a time (merge) or galloping.
template <class Found>
void for_each_listed_candidate(const PrunedTerm& term, const std::vector<DocId>& candidates, bool merge,
                               Found found) {
    std::size_t position = term.begin;
    for (std::size_t c = 0; c < candidates.size() && position < term.end; ++c) {
        if (merge) {
            while (position < term.end && term.docs[position] < candidates[c]) ++position;
        } else {
            position = gallop(term.docs, position, term.end, candidates[c]);
        }
        if (position < term.end && term.docs[position] == candidates[c]) found(c, position);
    }
}

// The state of one query through the three phases. Partial sums are formed
// in another order than the exact fold, so every comparison of a bound with
// a threshold is widened by `margin_`; only phase 3 gives scores.
class BoundAndRefine {
public:
    BoundAndRefine(QueryEvaluator& sums, std::uint64_t doc_count, const std::vector<QueryTerm>& terms,
                   std::uint64_t n, const AllowedDocs* allowed)
        : sums_(sums), doc_count_(doc_count), terms_(terms), n_(n), allowed_(allowed) {}

    bool run(std::vector<double>& scores, std::vector<std::uint64_t>& docs);

private:
    bool collect_terms();
    void order_by_bound();
    void accumulate();
    bool unseen_cannot_rank(const PrunedTerm& term);
    void add_postings(const PrunedTerm& term);
    template <bool kFiltered>
    void add_postings_of(const PrunedTerm& term);
    double nth_partial();
    bool set_threshold();
    void select_candidates();
    void refine();
    void add_to_bounds(const PrunedTerm& term);
    void raise_threshold();
    void drop_candidates(double remaining);
    void score_exactly();
    void select(std::vector<double>& scores, std::vector<std::uint64_t>& docs) const;

    // Whether a document with this partial sum may still reach the threshold
    // once the terms bounded by `remaining` are added.
    bool may_reach(double partial, double remaining) const { return !(partial + remaining + margin_ < threshold_); }

    QueryEvaluator& sums_;
    const std::uint64_t doc_count_;
    const std::vector<QueryTerm>& terms_;
    const std::uint64_t n_;
    const AllowedDocs* allowed_;  // null: every document

    PrunedTerms pruned_;
    std::vector<PrunedTerm>& distinct_ = pruned_.distinct;
    const std::vector<int>& distinct_of_term_ = pruned_.distinct_of_term;
    double margin_ = 0.0;
    std::vector<std::size_t> order_;  // distinct terms by decreasing bound
    std::vector<double> remaining_;   // remaining_[i]: the bounds of order_[i..] summed

    std::size_t processed_ = 0;  // terms of order_ summed in phase 1
    double largest_partial_ = 0.0;
    std::vector<double> partials_;  // scratch for the n-th largest
    double threshold_ = 0.0;

    std::vector<DocId> candidates_;  // ascending
    std::vector<double> bounds_;     // the candidates' partial sums
    std::vector<double> exact_;      // the candidates' scores
};

bool BoundAndRefine::run(std::vector<double>& scores, std::vector<std::uint64_t>& docs) {
    if (n_ == 0 || terms_.size() < 2 || doc_count_ == 0) return false;
    if (!collect_terms()) return false;
    order_by_bound();
    sums_.start_partial_sums(doc_count_);
    accumulate();
    if (!set_threshold()) return false;
    select_candidates();
    refine();
    score_exactly();
    select(scores, docs);
    return true;
}

// The pruned terms, with at least two to order.
bool BoundAndRefine::collect_terms() {
    if (!pruned_.collect(doc_count_, terms_) || pruned_.distinct.size() < 2) return false;
    margin_ = pruned_.margin;
    return true;
}

void BoundAndRefine::order_by_bound() {
    order_.resize(distinct_.size());
    for (std::size_t c = 0; c < order_.size(); ++c) order_[c] = c;
    std::sort(order_.begin(), order_.end(),
              [&](std::size_t a, std::size_t b) { return distinct_[a].upper > distinct_[b].upper; });
    remaining_.assign(order_.size() + 1, 0.0);
    for (std::size_t i = order_.size(); i-- > 0;) remaining_[i] = remaining_[i + 1] + distinct_[order_[i]].upper;
}

// Phase 1: add terms, strongest bound first, until no unseen document can
// reach the n-th partial sum (or every term is in).
void BoundAndRefine::accumulate() {
    for (; processed_ < order_.size(); ++processed_) {
        const PrunedTerm& term = distinct_[order_[processed_]];
        if (unseen_cannot_rank(term)) break;
        add_postings(term);
    }
}

// Checking costs a pass over the partial sums: only before a term whose
// postings are worth skipping, and after the largest sum, which costs
// nothing, has not already ruled it out.
bool BoundAndRefine::unseen_cannot_rank(const PrunedTerm& term) {
    const std::size_t postings = term.end - term.begin;
    const std::size_t sums = sums_.touched().size();
    if (sums < n_ || postings < kMinPostingsWorthChecking || postings * kPartialSumsPerPostingChecked < sums)
        return false;
    const double unseen = remaining_[processed_] + margin_;
    return largest_partial_ > unseen && nth_partial() > unseen;
}

void BoundAndRefine::add_postings(const PrunedTerm& term) {
    if (allowed_ != nullptr) return add_postings_of<true>(term);
    add_postings_of<false>(term);
}

// The one place a document is admitted: a document filtered out takes no
// partial sum, so it is never a candidate nor counts for the threshold.
template <bool kFiltered>
void BoundAndRefine::add_postings_of(const PrunedTerm& term) {
    const ListedStore& store = *term.column->listed;
    // A local, not the member: the sums written below could alias a member.
    double largest = largest_partial_;
    for (std::size_t e = term.begin; e < term.end; ++e) {
        if (kFiltered && !allowed_->contains(term.docs[e])) continue;
        double& sum = sums_.partial_sum(term.docs[e]);
        const double product = store.weight_of(e) * term.idf;
        for (int o = 0; o < term.occurrences; ++o) sum = product + sum;
        largest = std::max(largest, sum);
    }
    largest_partial_ = largest;
}

// The score that n documents already reach, less the margin.
double BoundAndRefine::nth_partial() {
    partials_.clear();
    for (const DocId doc : sums_.touched()) partials_.push_back(sums_.partial_sum_of(doc));
    return nth_largest(partials_, n_) - margin_;
}

bool BoundAndRefine::set_threshold() {
    if (sums_.touched().size() < n_) return false;
    threshold_ = nth_partial();
    // Documents in no list score +0.0; they must not be able to rank.
    return threshold_ > 0.0;
}

// The documents that can still reach the threshold, ascending so that each
// remaining list is read in one forward pass.
void BoundAndRefine::select_candidates() {
    for (const DocId doc : sums_.touched())
        if (may_reach(sums_.partial_sum_of(doc), remaining_[processed_])) candidates_.push_back(doc);
    std::sort(candidates_.begin(), candidates_.end());
    for (const DocId doc : candidates_) bounds_.push_back(sums_.partial_sum_of(doc));
}

// Phase 2: the candidates take the remaining terms one by one (looked up, not
// read in full), and drop out as soon as their bound falls below the
// threshold, which rises with the n-th bound.
void BoundAndRefine::refine() {
    for (std::size_t j = processed_; j < order_.size() && candidates_.size() > n_; ++j) {
        add_to_bounds(distinct_[order_[j]]);
        raise_threshold();
        drop_candidates(remaining_[j + 1]);
    }
}

void BoundAndRefine::add_to_bounds(const PrunedTerm& term) {
    const ListedStore& store = *term.column->listed;
    const bool merge = term.end - term.begin < kMergePostingsPerCandidate * candidates_.size();
    for_each_listed_candidate(term, candidates_, merge, [&](std::size_t c, std::size_t entry) {
        const double product = store.weight_of(entry) * term.idf;
        for (int o = 0; o < term.occurrences; ++o) bounds_[c] = product + bounds_[c];
    });
}

void BoundAndRefine::raise_threshold() {
    partials_.assign(bounds_.begin(), bounds_.end());
    threshold_ = std::max(threshold_, nth_largest(partials_, n_) - margin_);
}

void BoundAndRefine::drop_candidates(double remaining) {
    std::size_t kept = 0;
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
        if (!may_reach(bounds_[c], remaining)) continue;
        candidates_[kept] = candidates_[c];
        bounds_[kept] = bounds_[c];
        ++kept;
    }
    candidates_.resize(kept);
    bounds_.resize(kept);
}

// Phase 3: the survivors scored exactly, in query order, with the products of
// the exhaustive fold.
void BoundAndRefine::score_exactly() {
    exact_.assign(candidates_.size(), 0.0);
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        if (distinct_of_term_[t] < 0) continue;
        const PrunedTerm& term = distinct_[static_cast<std::size_t>(distinct_of_term_[t])];
        const ListedStore& store = *term.column->listed;
        for_each_listed_candidate(term, candidates_, false, [&](std::size_t c, std::size_t entry) {
            exact_[c] = store.weight_of(entry) * term.idf + exact_[c];
        });
    }
}

// Candidates are distinct documents, so the order is total and the heap keeps
// exactly the n that a full sort would put first.
void BoundAndRefine::select(std::vector<double>& scores, std::vector<std::uint64_t>& docs) const {
    TopNHeap best(n_);
    best.reserve(candidates_.size());
    for (std::size_t c = 0; c < candidates_.size(); ++c) best.offer({exact_[c], candidates_[c]});
    best.take_sorted(scores, docs);
}

}  // namespace

bool bound_and_refine_top_n(QueryEvaluator& scratch, std::uint64_t doc_count, const std::vector<QueryTerm>& terms,
                            std::uint64_t n, std::vector<double>& scores, std::vector<std::uint64_t>& docs,
                            const AllowedDocs* allowed) {
    return BoundAndRefine(scratch, doc_count, terms, n, allowed).run(scores, docs);
}

}  // namespace rankvane
