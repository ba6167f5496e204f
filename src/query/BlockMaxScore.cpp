#include "query/BlockMaxScore.h"

#include <algorithm>
#include <limits>

#include "query/QueryPlan.h"
#include "query/TopNHeap.h"

namespace rankvane {

namespace {

constexpr DocId kDone = PostingCursor::kDone;

// Products of a term's occurrences folded as the exact fold adds them; for
// non-negative finite values rounding is monotone, so a folded bound bounds
// the folded products.
double fold_occurrences(double product, int occurrences) {
    double sum = 0.0;
    for (int o = 0; o < occurrences; ++o) sum = product + sum;
    return sum;
}

// One distinct term's postings with its bounds: the product at the document
// the cursor stands at, and the bound of the block it stands in.
struct BlockCursor {
    const PlannedTerm* term;
    PostingCursor postings;
    bool block_maxima;     // false: the whole column's bound serves every block
    std::size_t shallow_block = 0;  // the block upper_at last found, moved by block ends only
    double product = 0.0;  // at the document, once read
    bool present = false;  // whether the document being scored lists the term

    DocId doc() const { return postings.doc(); }
    DocId block_last() const { return postings.last_doc_of_block(postings.block()); }
    void read() {
        product = postings.weight() * term->idf;
        present = true;
    }
    // A bound on the folded products at any entry of the current block. A
    // float at or above every weight times a positive idf bounds every
    // product; the column's own bound caps it (and stands in for a NaN).
    double block_upper() const { return upper_of_block(postings.block()); }
    double upper_of_block(std::size_t block) const {
        if (!block_maxima || !(term->idf > 0.0)) return term->upper;
        const double high = static_cast<double>(postings.block_max(block)) * term->idf;
        return high < term->high ? fold_occurrences(high, term->occurrences) : term->upper;
    }
    // A bound on the folded products at `doc` (not before the cursor), found
    // by reading block ends only: cheaper than moving the cursor there.
    double upper_at(DocId doc) {
        if (postings.done()) return 0.0;
        const std::size_t last_block = postings.last_block();
        std::size_t block = std::max(shallow_block, postings.block());
        while (block <= last_block && postings.last_doc_of_block(block) < doc) ++block;
        shallow_block = block;
        return block <= last_block ? upper_of_block(block) : 0.0;
    }
};

class BlockMaxScore {
public:
    BlockMaxScore(const QueryPlan& plan, std::uint64_t n, std::uint64_t visit_budget, const AllowedDocs* allowed)
        : plan_(plan), allowed_(allowed), visits_left_(visit_budget), best_(n) {}

    bool run(std::uint64_t n, std::vector<double>& scores, std::vector<std::uint64_t>& docs);

private:
    void open_cursors();
    bool walk();
    DocId first_essential_doc() const;
    void skip_to(DocId doc);
    bool skip_window();
    bool skip_doc(DocId doc) const;
    void score(DocId doc);
    double exact_score() const;
    void raise_threshold();
    bool cannot_reach(double bound) const { return bound + plan_.margin < threshold_; }
    bool is_allowed(DocId doc) const { return allowed_ == nullptr || allowed_->contains(doc); }

    const QueryPlan& plan_;
    const AllowedDocs* allowed_;  // null: every document
    std::vector<BlockCursor> cursors_;         // by increasing bound
    std::vector<std::size_t> cursor_of_distinct_;
    std::vector<double> bound_below_;          // bound_below_[i]: the bounds of cursors_[0..i) summed
    std::vector<double> block_below_;          // the same of the block bounds at the document scored
    std::size_t first_essential_ = 0;
    double threshold_ = -std::numeric_limits<double>::infinity();
    std::uint64_t visits_left_;
    TopNHeap best_;
};

bool BlockMaxScore::run(std::uint64_t n, std::vector<double>& scores, std::vector<std::uint64_t>& docs) {
    if (n == 0) return false;
    open_cursors();
    if (!walk()) return false;
    // Unlisted documents score +0.0: they stay out only below a positive n-th score.
    if (!best_.full() || !(best_.worst().score > 0.0)) return false;
    best_.take_sorted(scores, docs);
    return true;
}

void BlockMaxScore::open_cursors() {
    const std::vector<PlannedTerm>& distinct = plan_.distinct;
    std::vector<std::size_t> order = plan_.listing;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return distinct[a].upper < distinct[b].upper; });
    cursor_of_distinct_.assign(distinct.size(), 0);
    bound_below_.assign(1, 0.0);
    for (const std::size_t d : order) {
        const PlannedTerm& term = distinct[d];
        const PostingCursor postings = term.cursor();
        cursor_of_distinct_[d] = cursors_.size();
        cursors_.push_back({&term, postings, postings.has_block_maxima()});
        bound_below_.push_back(bound_below_.back() + term.upper);
    }
}

// False when the visits run past the budget.
bool BlockMaxScore::walk() {
    for (DocId doc = first_essential_doc(); doc != kDone; doc = first_essential_doc()) {
        // The one place a document is admitted, so the threshold is that of
        // allowed documents only. The filter is one more cursor: the
        // essential ones move on to the next allowed document.
        if (!is_allowed(doc)) {
            skip_to(allowed_->next(doc));
            continue;
        }
        if (visits_left_-- == 0) return false;
        if (best_.full() && skip_window()) continue;
        if (!best_.full() || !skip_doc(doc)) score(doc);
        for (std::size_t c = first_essential_; c < cursors_.size(); ++c)
            if (cursors_[c].doc() == doc) cursors_[c].postings.next();
    }
    return true;
}

void BlockMaxScore::skip_to(DocId doc) {
    for (std::size_t c = first_essential_; c < cursors_.size(); ++c)
        if (cursors_[c].doc() < doc) cursors_[c].postings.advance_to(doc);
}

DocId BlockMaxScore::first_essential_doc() const {
    DocId first = kDone;
    for (std::size_t c = first_essential_; c < cursors_.size(); ++c) first = std::min(first, cursors_[c].doc());
    return first;
}

// Until the first block end of the essential cursors, each of them stays in
// its current block (or lists nothing): when those blocks' bounds and the
// other terms' bounds cannot reach the threshold, no document up to there
// can, and every essential cursor moves past it at once.
bool BlockMaxScore::skip_window() {
    DocId window_end = kDone;
    for (std::size_t c = first_essential_; c < cursors_.size(); ++c)
        if (cursors_[c].doc() != kDone) window_end = std::min(window_end, cursors_[c].block_last());
    double bound = bound_below_[first_essential_];
    for (std::size_t c = first_essential_; c < cursors_.size(); ++c)
        if (cursors_[c].doc() <= window_end) bound += cursors_[c].block_upper();
    if (!cannot_reach(bound)) return false;
    for (std::size_t c = first_essential_; c < cursors_.size(); ++c)
        if (cursors_[c].doc() <= window_end) cursors_[c].postings.advance_to(window_end + 1);
    return true;
}

// The block bounds of the essential cursors at `doc` and the other terms'
// bounds, before any weight is read.
bool BlockMaxScore::skip_doc(DocId doc) const {
    double bound = bound_below_[first_essential_];
    for (std::size_t c = first_essential_; c < cursors_.size(); ++c)
        if (cursors_[c].doc() == doc) bound += cursors_[c].block_upper();
    return cannot_reach(bound);
}

// Reads the essential terms at `doc`, then looks the others up, strongest
// first, while the document may still reach the threshold; a document that
// gets through is scored exactly and offered.
void BlockMaxScore::score(DocId doc) {
    double partial = 0.0;
    for (std::size_t c = first_essential_; c < cursors_.size(); ++c) {
        BlockCursor& cursor = cursors_[c];
        cursor.present = false;
        if (cursor.doc() != doc) continue;
        cursor.read();
        partial += fold_occurrences(cursor.product, cursor.term->occurrences);
    }
    // The other terms' block bounds at `doc`, summed as bound_below_ is.
    block_below_.resize(first_essential_ + 1);
    block_below_[0] = 0.0;
    for (std::size_t c = 0; c < first_essential_; ++c) block_below_[c + 1] = block_below_[c] + cursors_[c].upper_at(doc);
    for (std::size_t c = first_essential_; c-- > 0;) {
        if (cannot_reach(partial + block_below_[c + 1])) return;
        BlockCursor& cursor = cursors_[c];
        cursor.present = false;
        cursor.postings.advance_to(doc);
        if (cursor.doc() != doc) continue;
        cursor.read();
        partial += fold_occurrences(cursor.product, cursor.term->occurrences);
    }
    best_.offer({exact_score(), doc});
    if (best_.full()) raise_threshold();
}

// The fold of the dense definition, in query order, from +0.0; a term the
// document does not list adds +-0, which changes nothing.
double BlockMaxScore::exact_score() const {
    double score = 0.0;
    for (std::size_t t = 0; t < plan_.term_count(); ++t) {
        const std::size_t d = plan_.distinct_of_term[t];
        if (!plan_.distinct[d].lists_any()) continue;
        const BlockCursor& cursor = cursors_[cursor_of_distinct_[d]];
        if (cursor.present) score = cursor.product + score;
    }
    return score;
}

// Terms whose bounds, summed with every weaker term's, cannot reach the new
// threshold stop proposing documents.
void BlockMaxScore::raise_threshold() {
    threshold_ = best_.threshold();
    while (first_essential_ < cursors_.size() && cannot_reach(bound_below_[first_essential_ + 1])) ++first_essential_;
}

}  // namespace

bool block_max_applies(const QueryPlan& plan) { return !plan.empty() && plan.prunable() && !plan.listing.empty(); }

bool block_max_top_n(const QueryPlan& plan, std::uint64_t n, std::vector<double>& scores,
                     std::vector<std::uint64_t>& docs, std::uint64_t visit_budget, const AllowedDocs* allowed) {
    return BlockMaxScore(plan, n, visit_budget, allowed).run(n, scores, docs);
}

}  // namespace rankvane
