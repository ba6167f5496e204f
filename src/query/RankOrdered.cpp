#include "query/RankOrdered.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "query/Gallop.h"
#include "query/TopN.h"
#include "query/TopNHeap.h"

namespace rankvane {

namespace {

// One distinct column of the query, walked in rank order. The rank it stands
// at is kept beside its position, with a value above every rank once done:
// the walk compares it with every visited rank, and a comparison that needs
// no bounds check is one no branch predictor has to guess.
struct RankCursor {
    static constexpr DocId kDone = std::numeric_limits<DocId>::max();

    const DocId* ranks;
    std::size_t position;
    std::size_t end;
    double idf_total;   // idf times the occurrences of the column in the query
    double fill_total;  // the absent product times those occurrences
    DocId current = kDone;

    bool done() const { return current == kDone; }
    DocId rank() const { return current; }
    bool at(DocId target) const { return current == target; }
    void settle() { current = position < end ? ranks[position] : kDone; }
    void seek(DocId target) {
        position = gallop(ranks, position, end, target);
        settle();
    }
    // Moves past `target` if the cursor stands at it.
    void step_past(DocId target) {
        position += at(target) ? 1 : 0;
        settle();
    }
    void finish() {
        position = end;
        current = kDone;
    }
    // What presence in this column adds to a score, at weight w.
    double gain(double weight) const { return weight * idf_total - fill_total; }
};

// The MaxScore walk of one query. Cursors are kept cheapest first (the absent
// weight is shared, so by idf); those before `first_essential_` can no longer
// lift a document to the threshold alone, so only the others propose
// documents, and the rest are looked up for the documents proposed.
class RankedWalk {
public:
    RankedWalk(const QueryPlan& plan, std::uint64_t n, std::uint64_t visit_budget, const AllowedDocs* allowed)
        : plan_(plan), doc_count_(plan.doc_count), terms_(*plan.terms), n_(n), allowed_(allowed),
          visits_left_(visit_budget), best_(n) {}

    bool run(std::vector<double>& scores, std::vector<std::uint64_t>& docs);
    bool gave_up() const { return gave_up_; }

private:
    void set_apart();
    void open_cursors();
    void order_cursors();
    void score_set_apart();
    void walk();
    bool next_rank(DocId& rank) const;
    double top_possible(double weight);
    bool only_ties_left(double top, DocId rank) const;
    void skip_level(DocId rank, double weight);
    bool narrow_essentials(double weight);
    bool skip_to_pivot(double weight);
    void visit(DocId rank, double weight);
    double bound_at(DocId rank, double weight);
    double nonessential_gain(double weight);
    void score(DocId rank, double weight, DocId doc);
    bool finish(std::vector<double>& scores, std::vector<std::uint64_t>& docs);

    double absent_weight_of(DocId doc) const;
    bool is_allowed(DocId doc) const { return allowed_ == nullptr || allowed_->contains(doc); }
    bool is_exception(DocId doc) const {
        return exceptions_apart_ > 0 &&
               std::binary_search(rule_->exception_docs.begin(), rule_->exception_docs.end(), doc);
    }

    const QueryPlan& plan_;
    const std::uint64_t doc_count_;
    const std::vector<QueryTerm>& terms_;
    const std::uint64_t n_;
    const AllowedDocs* allowed_;  // null: every document
    std::uint64_t visits_left_;
    bool gave_up_ = false;

    const ListedStore& store_ = *plan_.shared_ranked_store;
    const RankIndex* index_ = store_.rank_index.get();
    const std::size_t ranked_ = index_->ranked_count;
    const AbsentRule* rule_ = plan_.shared_absent_rule;
    std::vector<DocId> apart_;  // ascending
    std::size_t exceptions_apart_ = 0;

    std::vector<RankCursor> cursors_;
    std::vector<int> cursor_of_term_;  // -1 for a term that lists nothing
    std::vector<double> fill_product_;
    // The exact fold for a document in no list, and the base of every bound.
    double absent_score_ = 0.0;
    double margin_ = 0.0;

    TopNHeap best_;
    std::size_t first_essential_ = 0;
    std::vector<std::size_t> pivot_order_;  // scratch of skip_to_pivot
    // Values that depend only on the weight (and the threshold), kept while
    // the walk stays on one weight; NaN never matches, so the first use fills them.
    static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    double top_weight_ = kNone, top_possible_ = 0.0;
    double checked_weight_ = kNone, checked_threshold_ = kNone;
    double gains_weight_ = kNone, nonessential_gain_ = 0.0;
    std::size_t gains_essential_ = 0;
};

bool RankedWalk::run(std::vector<double>& scores, std::vector<std::uint64_t>& docs) {
    if (n_ == 0) return false;
    set_apart();
    open_cursors();
    order_cursors();
    score_set_apart();
    walk();
    if (gave_up_) return false;
    return finish(scores, docs);
}

// The rule's exceptions and the unranked documents have no place in the rank
// order: they are scored apart, the walk covers the others.
void RankedWalk::set_apart() {
    for (const DocId doc : rule_->exception_docs)
        if (doc < doc_count_) apart_.push_back(doc);
    exceptions_apart_ = apart_.size();
    for (const DocId doc : index_->unranked_docs)
        if (doc < doc_count_) apart_.push_back(doc);
    std::inplace_merge(apart_.begin(), apart_.begin() + static_cast<std::ptrdiff_t>(exceptions_apart_), apart_.end());
    apart_.erase(std::unique(apart_.begin(), apart_.end()), apart_.end());
}

// A cursor per distinct listing term, walked over its whole range of ranks
// (ranks do not follow documents, so the range is not cut at the document
// count: the visit skips the documents past it).
void RankedWalk::open_cursors() {
    std::vector<int> cursor_of_distinct(plan_.distinct.size(), -1);
    for (const std::size_t d : plan_.listing) {
        const WeightColumn& column = *plan_.distinct[d].column;
        // The walk stops before the unranked documents.
        const DocId* first = index_->ranks.data() + column.listed_begin;
        const DocId* last = index_->ranks.data() + column.listed_end;
        const std::size_t end = static_cast<std::size_t>(
            std::lower_bound(first, last, static_cast<DocId>(ranked_)) - index_->ranks.data());
        cursor_of_distinct[d] = static_cast<int>(cursors_.size());
        cursors_.push_back({index_->ranks.data(), column.listed_begin, end, 0.0, 0.0});
        cursors_.back().settle();
    }
    cursor_of_term_.assign(terms_.size(), -1);
    fill_product_.resize(terms_.size());
    double magnitude = 0.0;
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        const QueryTerm& term = terms_[t];
        fill_product_[t] = rule_->fill * term.idf;
        absent_score_ = fill_product_[t] + absent_score_;
        magnitude += std::fabs(fill_product_[t]) + std::fabs(index_->weight_of_rank.front() * term.idf);
        const int found = cursor_of_distinct[plan_.distinct_of_term[t]];
        if (found < 0) continue;
        cursors_[static_cast<std::size_t>(found)].idf_total += term.idf;
        cursors_[static_cast<std::size_t>(found)].fill_total += fill_product_[t];
        cursor_of_term_[t] = found;
    }
    margin_ = bound_margin(magnitude);
}

// Cheapest columns first: they are the first to stop proposing documents.
void RankedWalk::order_cursors() {
    std::vector<std::size_t> order(cursors_.size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return cursors_[a].idf_total < cursors_[b].idf_total; });
    std::vector<RankCursor> ordered;
    std::vector<int> place(cursors_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        place[order[i]] = static_cast<int>(i);
        ordered.push_back(cursors_[order[i]]);
    }
    cursors_ = std::move(ordered);
    for (int& cursor : cursor_of_term_)
        if (cursor >= 0) cursor = place[static_cast<std::size_t>(cursor)];
}

double RankedWalk::absent_weight_of(DocId doc) const {
    const auto& exceptions = rule_->exception_docs;
    const auto at = std::lower_bound(exceptions.begin(), exceptions.end(), doc);
    if (at == exceptions.end() || *at != doc) return rule_->fill;
    return rule_->exception_values[static_cast<std::size_t>(at - exceptions.begin())];
}

// Each document set apart by the exact fold, with presence looked up.
void RankedWalk::score_set_apart() {
    for (const DocId doc : apart_) {
        if (!is_allowed(doc)) continue;
        const double absent_value = absent_weight_of(doc);
        double score = 0.0;
        for (std::size_t t = 0; t < terms_.size(); ++t) {
            PostingCursor listed = plan_.planned(t).cursor();
            listed.advance_to(doc);
            const bool present = listed.doc() == doc;
            score = (present ? store_.weight_by_doc[doc] : absent_value) * terms_[t].idf + score;
        }
        best_.offer({score, doc});
    }
}

void RankedWalk::walk() {
    DocId rank = 0;
    while (next_rank(rank)) {
        if (visits_left_-- == 0) {
            gave_up_ = true;
            return;
        }
        // Weights never grow along the ranks: this one bounds every later document.
        const double weight = index_->weight_of_rank[rank];
        if (best_.full()) {
            const double top = top_possible(weight);
            if (top < best_.threshold()) break;
            if (only_ties_left(top, rank)) {
                skip_level(rank, weight);
                continue;
            }
            if (narrow_essentials(weight)) continue;
            if (skip_to_pivot(weight)) continue;
        }
        visit(rank, weight);
    }
}

// The lowest rank any essential cursor stands at; false when all are done.
bool RankedWalk::next_rank(DocId& rank) const {
    DocId lowest = RankCursor::kDone;
    for (std::size_t i = first_essential_; i < cursors_.size(); ++i) lowest = std::min(lowest, cursors_[i].rank());
    rank = lowest;
    return lowest != RankCursor::kDone;
}

// An exact bound: rounding is monotone, so no document from here on scores
// above the fold with every listed term present at this weight. Weights come
// in long runs: fold once per weight.
double RankedWalk::top_possible(double weight) {
    if (!(weight == top_weight_)) {
        top_possible_ = 0.0;
        for (std::size_t t = 0; t < terms_.size(); ++t)
            top_possible_ = (cursor_of_term_[t] >= 0 ? weight * terms_[t].idf : fill_product_[t]) + top_possible_;
        top_weight_ = weight;
    }
    return top_possible_;
}

// At best the rest of this weight level ties the worst kept, and with higher
// indices (a level lists its documents by ascending index): none can enter.
bool RankedWalk::only_ties_left(double top, DocId rank) const {
    return top == best_.threshold() && best_.worst().doc < index_->doc_of_rank[rank];
}

void RankedWalk::skip_level(DocId rank, double weight) {
    const auto weights = index_->weight_of_rank.begin();
    const auto level_end = std::upper_bound(weights + rank, weights + static_cast<std::ptrdiff_t>(ranked_), weight,
                                            [](double value, double element) { return value > element; });
    const DocId next_rank = static_cast<DocId>(level_end - weights);
    for (RankCursor& cursor : cursors_) cursor.seek(next_rank);
}

// Columns whose documents, alone, cannot reach the threshold stop proposing
// documents. True when some did: the next rank must be found again.
bool RankedWalk::narrow_essentials(double weight) {
    const double threshold = best_.threshold();
    if (weight == checked_weight_ && threshold == checked_threshold_) return false;
    const std::size_t before = first_essential_;
    double cheap = absent_score_;
    for (std::size_t i = 0; i <= first_essential_ && i < cursors_.size(); ++i) cheap += cursors_[i].gain(weight);
    while (first_essential_ < cursors_.size() && cheap + margin_ < threshold) {
        ++first_essential_;
        if (first_essential_ < cursors_.size()) cheap += cursors_[first_essential_].gain(weight);
    }
    checked_weight_ = weight;
    checked_threshold_ = threshold;
    return first_essential_ != before;
}

// WAND's skip over the rank order: with the essential cursors sorted by the
// rank they stand at, the ranks before the k-th cursor's hold only documents
// of the first k - 1 columns. When those columns, all present at the highest
// weight ahead (`weight`, that of the lowest rank), cannot lift a document to
// the threshold, their cursors jump to the k-th one's rank; when no column
// can, the walk is over. True when some cursor moved.
bool RankedWalk::skip_to_pivot(double weight) {
    pivot_order_.clear();
    for (std::size_t i = first_essential_; i < cursors_.size(); ++i)
        if (!cursors_[i].done()) pivot_order_.push_back(i);
    if (pivot_order_.empty()) return false;
    std::sort(pivot_order_.begin(), pivot_order_.end(),
              [&](std::size_t a, std::size_t b) { return cursors_[a].rank() < cursors_[b].rank(); });
    const double threshold = best_.threshold();
    double bound = absent_score_ + margin_ + nonessential_gain(weight);
    std::size_t jumping = 0;
    for (std::size_t k = 0; k < pivot_order_.size(); ++k) {
        if (k > 0 && cursors_[pivot_order_[k - 1]].rank() < cursors_[pivot_order_[k]].rank()) {
            if (!(bound < threshold)) break;
            jumping = k;
        }
        // A column whose presence lowers a score bounds nothing by its gain.
        bound += std::max(0.0, cursors_[pivot_order_[k]].gain(weight));
        if (k + 1 == pivot_order_.size() && bound < threshold) {
            for (const std::size_t c : pivot_order_) cursors_[c].finish();
            return true;
        }
    }
    if (jumping == 0) return false;
    const DocId target = cursors_[pivot_order_[jumping]].rank();
    for (std::size_t j = 0; j < jumping; ++j) cursors_[pivot_order_[j]].seek(target);
    return true;
}

// Scores the document at `rank` unless its bound rules it out, then moves the
// essential cursors past it.
void RankedWalk::visit(DocId rank, double weight) {
    const DocId doc = index_->doc_of_rank[rank];
    // Exceptions were scored apart, with their own absent weight. Only
    // allowed documents enter, so the threshold is the n-th of theirs.
    if (doc < doc_count_ && is_allowed(doc) && !(best_.full() && bound_at(rank, weight) < best_.threshold()) &&
        !is_exception(doc))
        score(rank, weight, doc);
    for (std::size_t i = first_essential_; i < cursors_.size(); ++i)
        cursors_[i].step_past(rank);
}

// Every non-essential column counted as present, every essential one as it is.
double RankedWalk::bound_at(DocId rank, double weight) {
    double bound = absent_score_ + margin_ + nonessential_gain(weight);
    for (std::size_t i = first_essential_; i < cursors_.size(); ++i)
        bound += cursors_[i].at(rank) ? cursors_[i].gain(weight) : 0.0;  // a select, not a branch
    return bound;
}

double RankedWalk::nonessential_gain(double weight) {
    if (!(weight == gains_weight_ && first_essential_ == gains_essential_)) {
        nonessential_gain_ = 0.0;
        for (std::size_t i = 0; i < first_essential_; ++i) nonessential_gain_ += cursors_[i].gain(weight);
        gains_weight_ = weight;
        gains_essential_ = first_essential_;
    }
    return nonessential_gain_;
}

// The exact fold, in query order, with the same products as the exhaustive
// evaluation.
void RankedWalk::score(DocId rank, double weight, DocId doc) {
    for (std::size_t i = 0; i < first_essential_; ++i) cursors_[i].seek(rank);
    double score = 0.0;
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        const int c = cursor_of_term_[t];
        const bool present = c >= 0 && cursors_[static_cast<std::size_t>(c)].at(rank);
        score = (present ? weight * terms_[t].idf : fill_product_[t]) + score;
    }
    best_.offer({score, doc});
}

// Documents in no list share one score: leave the query to the exhaustive
// path whenever they could still rank.
bool RankedWalk::finish(std::vector<double>& scores, std::vector<std::uint64_t>& docs) {
    if (!best_.full() || !(best_.worst().score > absent_score_)) return false;
    best_.take_sorted(scores, docs);
    return true;
}

}  // namespace

bool ranked_applies(const QueryPlan& plan) {
    // Every listed term must read its weights from one per-document vector
    // with a rank index: then one order of documents is an order of weights
    // for all. One absent rule for every term, so that a document's absent
    // weight is the same in every column.
    if (plan.empty() || plan.shared_ranked_store == nullptr || plan.shared_absent_rule == nullptr) return false;
    const RankIndex& index = *plan.shared_ranked_store->rank_index;
    const AbsentRule& rule = *plan.shared_absent_rule;
    // With idf finite and non-negative and the absent weight no larger than
    // any listed one, a score can only grow with the weight and with each
    // term present: the first documents of the walk are the best.
    const double lowest_weight = index.ranked_count > 0 ? index.weight_of_rank[index.ranked_count - 1]
                                                        : std::numeric_limits<double>::infinity();
    if (!std::isfinite(rule.fill) || !(rule.fill <= lowest_weight) || !plan.idfs_non_negative) return false;
    const std::size_t exceptions = static_cast<std::size_t>(
        std::lower_bound(rule.exception_docs.begin(), rule.exception_docs.end(), plan.doc_count) -
        rule.exception_docs.begin());
    const std::size_t unranked = static_cast<std::size_t>(
        std::lower_bound(index.unranked_docs.begin(), index.unranked_docs.end(), plan.doc_count) -
        index.unranked_docs.begin());
    return exceptions + unranked <= kMaxDocsSetApart;
}

bool ranked_top_n(const QueryPlan& plan, std::uint64_t n, std::vector<double>& scores,
                  std::vector<std::uint64_t>& docs, std::uint64_t visit_budget, bool* gave_up,
                  const AllowedDocs* allowed) {
    RankedWalk walk(plan, n, visit_budget, allowed);
    const bool found = walk.run(scores, docs);
    if (gave_up != nullptr) *gave_up = walk.gave_up();
    return found;
}

}  // namespace rankvane
