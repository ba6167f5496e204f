/*
 * Scores documents term by term and hands out either every score or the best n. evaluate must run
 * first; dense_scores and top_n read the state it leaves. Only documents that a term lists or
 * names as an exception get their own accumulator, while all others share untouched_score_. Epoch
 * stamps tell which accumulators belong to the current query, so the arrays need no clearing
 * between queries.
 */
#include "model/QueryEvaluator.h"

#include <algorithm>
#include <cmath>

namespace rankvane {

namespace {

// Total order of the rankings: higher score first, NaN after every number,
// ties (and NaNs among themselves) by ascending document index.
inline bool ranks_before(double score_a, std::uint64_t doc_a, double score_b, std::uint64_t doc_b) {
    // A plain comparison with NaN is false both ways, which would break the strict ordering
    // std::sort needs. Scores 2.0, NaN, 2.0 for documents 5, 1, 3 rank as 3, 5, 1.
    const bool nan_a = std::isnan(score_a);
    const bool nan_b = std::isnan(score_b);
    if (nan_a != nan_b) return nan_b;
    if (!nan_a && score_a != score_b) return score_a > score_b;
    return doc_a < doc_b;
}

struct Candidate {
    double score;
    std::uint64_t doc;
};

inline bool candidate_before(const Candidate& a, const Candidate& b) {
    return ranks_before(a.score, a.doc, b.score, b.doc);
}

}  // namespace

// Stamps start at 0 and both epochs are raised before use, so 0 means never touched.
void QueryEvaluator::ensure_arrays() {
    if (acc_.size() == doc_count_) return;
    acc_.assign(doc_count_, 0.0);
    touched_epoch_.assign(doc_count_, 0);
    visited_epoch_.assign(doc_count_, 0);
}

// Letting the counter wrap could make a stale stamp equal a new epoch, so the stamps are cleared
// and counting restarts at 1.
void QueryEvaluator::next_term_epoch() {
    if (term_epoch_ == 0xFFFFFFFFu) {
        std::fill(visited_epoch_.begin(), visited_epoch_.end(), 0);
        term_epoch_ = 0;
    }
    ++term_epoch_;
}

// A document's first touch starts from the fills of the earlier terms: with 0.5 gathered so far
// and a product of 2.0 it gets 2.5. A second call for the same term would add twice, so evaluate
// must pass each document once per term.
inline void QueryEvaluator::apply(DocId doc, double product) {
    if (touched_epoch_[doc] != query_epoch_) {
        touched_epoch_[doc] = query_epoch_;
        acc_[doc] = untouched_score_;
        touched_.push_back(doc);
    }
    acc_[doc] = product + acc_[doc];
    visited_epoch_[doc] = term_epoch_;
}

void QueryEvaluator::evaluate(const std::vector<QueryTerm>& terms) {
    touched_.clear();
    untouched_score_ = 0.0;
    // Returning here leaves no touched documents and a shared score of 0, so every document scores
    // 0.
    if (terms.empty() || doc_count_ == 0) return;
    ensure_arrays();
    if (query_epoch_ == 0xFFFFFFFFu) {
        std::fill(touched_epoch_.begin(), touched_epoch_.end(), 0);
        query_epoch_ = 0;
    }
    ++query_epoch_;

    const std::uint64_t n = doc_count_;
    for (const QueryTerm& term : terms) {
        next_term_epoch();
        const WeightColumn& column = *term.column;
        const double idf = term.idf;
        const AbsentRule& absent = *column.absent;

        // Listed entries first; absent exceptions only where nothing is listed.
        std::size_t listed = column.listed_begin;
        // Without a listed store the range is empty, so the null listed_docs is never
        // dereferenced.
        const std::size_t listed_end = column.listed ? column.listed_end : listed;
        const std::vector<DocId>* listed_docs = column.listed ? column.listed->docs.get() : nullptr;
        for (std::size_t e = listed; e < listed_end; ++e) {
            const DocId doc = (*listed_docs)[e];
            // Stopping at the first id past the end relies on ascending ids within a list.
            if (doc >= n) break;
            apply(doc, column.listed->weight_of(e) * idf);
        }
        const std::size_t exceptions = absent.exception_docs.size();
        // Both lists ascend, so one forward pass finds the overlap: with 2, 5 listed and
        // exceptions 2, 3, 5, 7, only 3 and 7 are applied here.
        for (std::size_t x = 0; x < exceptions; ++x) {
            const DocId doc = absent.exception_docs[x];
            if (doc >= n) break;
            while (listed < listed_end && (*listed_docs)[listed] < doc) ++listed;
            if (listed < listed_end && (*listed_docs)[listed] == doc) continue;
            apply(doc, absent.exception_values[x] * idf);
        }

        // The fill must follow both loops, because apply starts new documents from a shared score
        // without this term. Say document 1 has 2.0 and the shared score is 0; a term listing
        // document 2 with product 3.0 and fill product -0.5 leaves 3.0 for document 2, 1.5 for
        // document 1 and -0.5 for the rest.
        const double fill_product = absent.fill * idf;
        if (fill_product != 0.0 || std::isnan(fill_product)) {
            for (const DocId doc : touched_)
                if (visited_epoch_[doc] != term_epoch_) acc_[doc] = fill_product + acc_[doc];
            untouched_score_ = fill_product + untouched_score_;
        }
    }
}

void QueryEvaluator::dense_scores(std::vector<double>& out) const {
    out.assign(doc_count_, untouched_score_);
    for (const DocId doc : touched_) out[doc] = acc_[doc];
}

void QueryEvaluator::top_n(std::uint64_t n, std::vector<double>& scores, std::vector<std::uint64_t>& docs) const {
    scores.clear();
    docs.clear();
    if (n == 0) return;

    std::vector<Candidate> touched;
    touched.reserve(touched_.size());
    for (const DocId doc : touched_) touched.push_back({acc_[doc], doc});
    // No more than n touched documents can be returned, so the rest are cut before the full sort.
    // Distinct indices rule out equal candidates, so the cut is always the same.
    if (touched.size() > n) {
        std::nth_element(touched.begin(), touched.begin() + static_cast<std::ptrdiff_t>(n), touched.end(),
                         candidate_before);
        touched.resize(n);
    }
    std::sort(touched.begin(), touched.end(), candidate_before);

    // Untouched documents share one score, so the best of them are the lowest
    // indices that no term touched.
    std::vector<std::uint64_t> untouched;
    const std::uint64_t untouched_total = doc_count_ - touched_.size();
    const std::uint64_t untouched_wanted = std::min<std::uint64_t>(n, untouched_total);
    untouched.reserve(untouched_wanted);
    // After an early return from evaluate the stamps may be unsized or left from the previous
    // query, so they are read only when something was touched.
    const bool any_touched = !touched_.empty();
    for (std::uint64_t doc = 0; untouched.size() < untouched_wanted; ++doc) {
        if (any_touched && touched_epoch_[doc] == query_epoch_) continue;
        untouched.push_back(doc);
    }

    scores.reserve(n);
    docs.reserve(n);
    std::size_t t = 0, u = 0;
    // Merges two ranked lists and stops at n or when both run out, giving at most doc_count_
    // results. Touched documents can fall behind untouched ones when their scores are negative.
    while (scores.size() < n && (t < touched.size() || u < untouched.size())) {
        // Equal scores go by index: touched document 4 at 0.0 against untouched 1 and 6 at 0.0
        // gives 1, 4, 6.
        const bool take_touched =
            u == untouched.size() ||
            (t < touched.size() && ranks_before(touched[t].score, touched[t].doc, untouched_score_, untouched[u]));
        if (take_touched) {
            scores.push_back(touched[t].score);
            docs.push_back(touched[t].doc);
            ++t;
        } else {
            scores.push_back(untouched_score_);
            docs.push_back(untouched[u]);
            ++u;
        }
    }
}

}  // namespace rankvane
