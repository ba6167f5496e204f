#include "query/Exhaustive.h"
#include "query/TopNHeap.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <new>

namespace rankvane {

namespace {

// Up to this n a bounded heap (log n per document) selects the best touched
// documents; past it a linear-time selection is cheaper.
constexpr std::uint64_t kHeapSelectionMaxN = 64;
// Epochs mark the slots of the current query and term; at the last value
// they would wrap onto stale marks, so every mark is cleared first.
constexpr std::uint32_t kLastEpoch = std::numeric_limits<std::uint32_t>::max();
// Term epochs restart while a query of this many terms still fits before the
// wrap: far more than any query holds.
constexpr std::uint32_t kTermEpochsPerQuery = 1u << 20;


}  // namespace

void SparseEvaluator::prepare(std::uint64_t doc_count) {
    doc_count_ = doc_count;
    touched_.clear();
    untouched_score_ = 0.0;
    if (slot_count_ < doc_count) {
        slots_.reset(static_cast<DocSlot*>(std::calloc(doc_count, sizeof(DocSlot))));
        if (!slots_) throw std::bad_alloc();
        slot_count_ = doc_count;
        query_epoch_ = 0;
        term_epoch_ = 0;
    }
    if (query_epoch_ == kLastEpoch || term_epoch_ > kLastEpoch - kTermEpochsPerQuery) {
        std::fill(slots_.get(), slots_.get() + slot_count_, DocSlot{0.0, 0, 0});
        query_epoch_ = 0;
        term_epoch_ = 0;
    }
    ++query_epoch_;
}

template <bool kTrackVisits>
inline void SparseEvaluator::apply(DocId doc, double product) {
    double& acc = touch(doc);
    acc = product + acc;
    if (kTrackVisits) slots_[doc].visited_epoch = term_epoch_;
}

// Listed entries first; absent exceptions only where nothing is listed.
template <bool kTrackVisits>
void SparseEvaluator::add_term(const PlannedTerm& term, double idf) {
    add_listed<kTrackVisits>(term, idf);
    add_exceptions<kTrackVisits>(term, idf);
}

template <bool kTrackVisits>
void SparseEvaluator::add_listed(const PlannedTerm& term, double idf) {
    term.cursor().for_each([&](DocId doc, double weight) { apply<kTrackVisits>(doc, weight * idf); });
}

// An exception of the absent rule is skipped where the term lists the
// document: a listed entry overrides it.
template <bool kTrackVisits>
void SparseEvaluator::add_exceptions(const PlannedTerm& term, double idf) {
    const AbsentRule& absent = term.absent();
    PostingCursor listed = term.cursor();
    const std::uint64_t n = doc_count_;
    const std::size_t exceptions = absent.exception_docs.size();
    for (std::size_t x = 0; x < exceptions; ++x) {
        const DocId doc = absent.exception_docs[x];
        if (doc >= n) break;
        listed.advance_to(doc);
        if (listed.doc() == doc) continue;
        apply<kTrackVisits>(doc, absent.exception_values[x] * idf);
    }
}

// Every touched document the current term did not visit, and every untouched
// one, takes the term's absent product.
void SparseEvaluator::add_fill_where_unvisited(double fill_product) {
    for (const DocId doc : touched_) {
        DocSlot& slot = slots_[doc];
        if (slot.visited_epoch != term_epoch_) slot.acc = fill_product + slot.acc;
    }
    untouched_score_ = fill_product + untouched_score_;
}

void SparseEvaluator::evaluate(std::uint64_t doc_count, const std::vector<QueryTerm>& terms) {
    QueryPlan plan;
    plan.build(doc_count, terms);
    evaluate(plan);
}

void SparseEvaluator::evaluate(const QueryPlan& plan) {
    touched_.clear();
    untouched_score_ = 0.0;
    doc_count_ = plan.doc_count;
    if (plan.empty()) return;
    prepare(plan.doc_count);

    for (std::size_t t = 0; t < plan.term_count(); ++t) {
        const PlannedTerm& term = plan.planned(t);
        const double idf = plan.term(t).idf;
        ++term_epoch_;
        if (term.fill_adds_nothing) {
            // Adding +-0 changes no accumulator: the untouched documents and
            // those this term does not list keep their scores.
            add_term<false>(term, idf);
            continue;
        }
        add_term<true>(term, idf);
        // This occurrence's own idf: a repeat may differ in the sign of a zero.
        add_fill_where_unvisited(term.absent().fill * idf);
    }
}

void SparseEvaluator::sparse_scores(SparseScores& out) const {
    out.untouched_score = untouched_score_;
    out.touched.clear();
    out.touched.reserve(touched_.size());
    for (const DocId doc : touched_) out.touched.emplace_back(doc, slots_[doc].acc);
}

void SparseEvaluator::top_n(std::uint64_t n, std::vector<double>& scores, std::vector<std::uint64_t>& docs,
                           const std::uint8_t* allowed) const {
    scores.clear();
    docs.clear();
    if (n == 0) return;
    // The selection needs n candidates; a filter may leave fewer.
    const std::vector<Candidate> best = allowed == nullptr && n > kHeapSelectionMaxN && touched_.size() > n
                                            ? best_touched_by_selection(n)
                                            : best_touched_by_heap(n, allowed);
    merge_ranked(best, untouched_score_, first_untouched(n, allowed), n, scores, docs);
}

std::vector<Candidate> SparseEvaluator::best_touched_by_heap(std::uint64_t n, const std::uint8_t* allowed) const {
    TopNHeap heap(n);
    heap.reserve(touched_.size());
    for (const DocId doc : touched_)
        if (allowed == nullptr || allowed[doc] != 0) heap.offer({slots_[doc].acc, doc});
    return heap.take_sorted();
}

// The n-th score is found among plain doubles first, then only the documents
// that reach it (ties at the cut included) are ordered. A NaN has no place
// among plain doubles: then the selection runs under the total order.
std::vector<Candidate> SparseEvaluator::best_touched_by_selection(std::uint64_t n) const {
    std::vector<Candidate> best;
    std::vector<double> values;
    values.reserve(touched_.size());
    bool any_nan = false;
    for (const DocId doc : touched_) {
        values.push_back(slots_[doc].acc);
        any_nan |= std::isnan(values.back());
    }
    if (!any_nan) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n - 1), values.end(),
                         std::greater<double>());
        const double cut = values[n - 1];
        for (const DocId doc : touched_)
            if (slots_[doc].acc >= cut) best.push_back({slots_[doc].acc, doc});
    } else {
        for (const DocId doc : touched_) best.push_back({slots_[doc].acc, doc});
        std::nth_element(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(n - 1), best.end(),
                         candidate_before);
        best.resize(n);
    }
    std::sort(best.begin(), best.end(), candidate_before);
    if (best.size() > n) best.resize(n);
    return best;
}

// Untouched documents share one score, so the best of them are the lowest
// indices that no term touched.
std::vector<std::uint64_t> SparseEvaluator::first_untouched(std::uint64_t n, const std::uint8_t* allowed) const {
    const std::uint64_t untouched_total = doc_count_ - touched_.size();
    const std::uint64_t untouched_wanted = std::min<std::uint64_t>(n, untouched_total);
    std::vector<std::uint64_t> untouched;
    untouched.reserve(untouched_wanted);
    // With nothing touched the slots may not exist yet.
    const bool any_touched = !touched_.empty();
    for (std::uint64_t doc = 0; doc < doc_count_ && untouched.size() < untouched_wanted; ++doc) {
        if ((any_touched && is_touched(doc)) || (allowed != nullptr && allowed[doc] == 0)) continue;
        untouched.push_back(doc);
    }
    return untouched;
}

}  // namespace rankvane
