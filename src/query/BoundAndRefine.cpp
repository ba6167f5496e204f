#include "query/BoundAndRefine.h"

#include <algorithm>
#include <cmath>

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

// The state of one query through the three phases. Partial sums are formed
// in another order than the exact fold, so every comparison of a bound with
// a threshold is widened by `margin_`; only phase 3 gives scores.
class BoundAndRefine {
public:
    BoundAndRefine(SparseEvaluator& sums, const QueryPlan& plan, std::uint64_t n, const AllowedDocs* allowed)
        : sums_(sums), plan_(plan), n_(n), allowed_(allowed) {}

    bool run(std::vector<double>& scores, std::vector<std::uint64_t>& docs);

private:
    void order_by_bound();
    void accumulate();
    bool unseen_cannot_rank(const PlannedTerm& term);
    void add_postings(const PlannedTerm& term);
    template <bool kFiltered>
    void add_postings_of(const PlannedTerm& term);
    double nth_partial();
    bool set_threshold();
    void select_candidates();
    void refine();
    void add_to_bounds(const PlannedTerm& term);
    void raise_threshold();
    void drop_candidates(double remaining);
    void score_exactly();
    void select(std::vector<double>& scores, std::vector<std::uint64_t>& docs) const;

    // Whether a document with this partial sum may still reach the threshold
    // once the terms bounded by `remaining` are added.
    bool may_reach(double partial, double remaining) const { return !(partial + remaining + margin_ < threshold_); }

    SparseEvaluator& sums_;
    const QueryPlan& plan_;
    const std::uint64_t n_;
    const AllowedDocs* allowed_;  // null: every document

    const std::vector<PlannedTerm>& distinct_ = plan_.distinct;
    const double margin_ = plan_.margin;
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
    if (n_ == 0) return false;
    order_by_bound();
    sums_.start_partial_sums(plan_.doc_count);
    accumulate();
    if (!set_threshold()) return false;
    select_candidates();
    refine();
    score_exactly();
    select(scores, docs);
    return true;
}

void BoundAndRefine::order_by_bound() {
    order_ = plan_.listing;
    std::sort(order_.begin(), order_.end(),
              [&](std::size_t a, std::size_t b) { return distinct_[a].upper > distinct_[b].upper; });
    remaining_.assign(order_.size() + 1, 0.0);
    for (std::size_t i = order_.size(); i-- > 0;) remaining_[i] = remaining_[i + 1] + distinct_[order_[i]].upper;
}

// Phase 1: add terms, strongest bound first, until no unseen document can
// reach the n-th partial sum (or every term is in).
void BoundAndRefine::accumulate() {
    for (; processed_ < order_.size(); ++processed_) {
        const PlannedTerm& term = distinct_[order_[processed_]];
        if (unseen_cannot_rank(term)) break;
        add_postings(term);
    }
}

// Checking costs a pass over the partial sums: only before a term whose
// postings are worth skipping, and after the largest sum, which costs
// nothing, has not already ruled it out.
bool BoundAndRefine::unseen_cannot_rank(const PlannedTerm& term) {
    const std::size_t postings = term.listed_count();
    const std::size_t sums = sums_.touched().size();
    if (sums < n_ || postings < kMinPostingsWorthChecking || postings * kPartialSumsPerPostingChecked < sums)
        return false;
    const double unseen = remaining_[processed_] + margin_;
    return largest_partial_ > unseen && nth_partial() > unseen;
}

void BoundAndRefine::add_postings(const PlannedTerm& term) {
    if (allowed_ != nullptr) return add_postings_of<true>(term);
    add_postings_of<false>(term);
}

// The one place a document is admitted: a document filtered out takes no
// partial sum, so it is never a candidate nor counts for the threshold.
template <bool kFiltered>
void BoundAndRefine::add_postings_of(const PlannedTerm& term) {
    // A local, not the member: the sums written below could alias a member.
    double largest = largest_partial_;
    const double idf = term.idf;
    const int occurrences = term.occurrences;
    term.cursor().for_each([&](DocId doc, double weight) {
        if (kFiltered && !allowed_->contains(doc)) return;
        double& sum = sums_.partial_sum(doc);
        const double product = weight * idf;
        for (int o = 0; o < occurrences; ++o) sum = product + sum;
        largest = std::max(largest, sum);
    });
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

void BoundAndRefine::add_to_bounds(const PlannedTerm& term) {
    const bool merge = term.listed_count() < kMergePostingsPerCandidate * candidates_.size();
    term.cursor().for_each_listed(candidates_, merge, [&](std::size_t c, double weight) {
        const double product = weight * term.idf;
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
    for (std::size_t t = 0; t < plan_.term_count(); ++t) {
        const PlannedTerm& term = plan_.planned(t);
        if (!term.lists_any()) continue;
        term.cursor().for_each_listed(candidates_, false, [&](std::size_t c, double weight) {
            exact_[c] = weight * term.idf + exact_[c];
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

bool bound_and_refine_applies(const QueryPlan& plan) {
    return !plan.empty() && plan.term_count() >= 2 && plan.prunable() && plan.listing.size() >= 2;
}

bool bound_and_refine_top_n(SparseEvaluator& scratch, const QueryPlan& plan, std::uint64_t n,
                            std::vector<double>& scores, std::vector<std::uint64_t>& docs, const AllowedDocs* allowed) {
    return BoundAndRefine(scratch, plan, n, allowed).run(scores, docs);
}

}  // namespace rankvane
