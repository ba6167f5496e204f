#include <algorithm>
#include <cmath>
#include <limits>

#include "query/Exhaustive.h"
#include "query/TopNHeap.h"

namespace rankvane {

namespace {

// Whether adding this term's absent product leaves every score as it is:
// the dense fold then needs only the listed products.
bool adds_only_listed(const QueryTerm& term, std::uint64_t doc_count) {
    const WeightColumn& column = *term.column;
    const double fill_product = column.absent->fill * term.idf;
    if (fill_product != 0.0 || std::isnan(fill_product)) return false;
    const std::vector<DocId>& exceptions = column.absent->exception_docs;
    return exceptions.empty() || exceptions.front() >= doc_count;
}

constexpr std::uint64_t kBitsPerWord = 64;

}  // namespace

bool QueryEvaluator::dense_top_n(std::uint64_t doc_count, const std::vector<QueryTerm>& terms, std::uint64_t n,
                                 std::vector<double>& scores, std::vector<std::uint64_t>& docs) {
    for (const QueryTerm& term : terms)
        if (!adds_only_listed(term, doc_count)) return false;
    prepare_dense(doc_count);
    // Term after term in query order: each document's sum is the fold of its
    // products in query order from +0.0, as the dense definition adds them.
    for (const QueryTerm& term : terms) accumulate_dense(term, doc_count);
    select_and_clear_dense(doc_count, n, scores, docs);
    return true;
}

void QueryEvaluator::prepare_dense(std::uint64_t doc_count) {
    if (dense_scores_.size() < doc_count) {
        dense_scores_.resize(doc_count, 0.0);
        dense_touched_.resize((doc_count + kBitsPerWord - 1) / kBitsPerWord, 0);
    }
}

void QueryEvaluator::accumulate_dense(const QueryTerm& term, std::uint64_t doc_count) {
    const WeightColumn& column = *term.column;
    if (!lists_any(column)) return;
    const ListedStore& store = *column.listed;
    const DocId* listed_docs = store.docs->data();
    const std::size_t begin = column.listed_begin;
    // A column may list documents past N (after doc_n was lowered): stop there.
    // Then N is below the largest document id, so it fits a DocId.
    std::size_t end = column.listed_end;
    if (listed_docs[end - 1] >= doc_count)
        end = static_cast<std::size_t>(
            std::lower_bound(listed_docs + begin, listed_docs + end, static_cast<DocId>(doc_count)) - listed_docs);
    const double idf = term.idf;
    double* acc = dense_scores_.data();
    std::uint64_t* touched = dense_touched_.data();
    if (!store.weights.empty()) {
        const double* weights = store.weights.data();
        for (std::size_t e = begin; e < end; ++e) {
            const DocId doc = listed_docs[e];
            acc[doc] = weights[e] * idf + acc[doc];
            touched[doc / kBitsPerWord] |= std::uint64_t{1} << (doc % kBitsPerWord);
        }
    } else {
        const double* weight_by_doc = store.weight_by_doc.data();
        for (std::size_t e = begin; e < end; ++e) {
            const DocId doc = listed_docs[e];
            acc[doc] = weight_by_doc[doc] * idf + acc[doc];
            touched[doc / kBitsPerWord] |= std::uint64_t{1} << (doc % kBitsPerWord);
        }
    }
}

void QueryEvaluator::select_and_clear_dense(std::uint64_t doc_count, std::uint64_t n, std::vector<double>& scores,
                                            std::vector<std::uint64_t>& docs) {
    std::vector<std::uint64_t> untouched;
    untouched.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, doc_count)));
    // Candidates gather in a buffer; when it holds 2n, the best n are kept and
    // the n-th becomes the bar: O(1) per candidate, where a heap costs log n.
    // Documents come in ascending order, so one that only ties the bar has a
    // higher index than every kept document at that score and cannot enter:
    // a plain comparison decides, but for NaN, which every number beats.
    std::vector<Candidate> kept;
    const std::size_t keep = static_cast<std::size_t>(n);
    kept.reserve(keep == 0 ? 0 : 2 * keep);
    double bar = -std::numeric_limits<double>::infinity();
    bool barred = false;
    bool bar_is_nan = false;
    auto cut_to_best = [&] {
        std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep - 1), kept.end(),
                         CandidateBefore());
        kept.resize(keep);
        bar = kept[keep - 1].score;
        bar_is_nan = std::isnan(bar);
        barred = true;
    };
    const std::uint64_t words = (doc_count + kBitsPerWord - 1) / kBitsPerWord;
    for (std::uint64_t w = 0; w < words; ++w) {
        std::uint64_t bits = dense_touched_[w];
        const std::uint64_t first_doc = w * kBitsPerWord;
        // Untouched documents all score +0.0: only the first n can rank.
        if (untouched.size() < keep && bits != ~std::uint64_t{0}) {
            const std::uint64_t last = std::min(doc_count, first_doc + kBitsPerWord);
            for (std::uint64_t doc = first_doc; doc < last && untouched.size() < keep; ++doc)
                if (!(bits >> (doc - first_doc) & 1)) untouched.push_back(doc);
        }
        if (bits == 0) continue;
        dense_touched_[w] = 0;
        while (bits != 0) {
            const std::uint64_t doc = first_doc + static_cast<std::uint64_t>(__builtin_ctzll(bits));
            bits &= bits - 1;
            const double score = dense_scores_[doc];
            dense_scores_[doc] = 0.0;
            if (keep == 0) continue;
            if (barred && !(score > bar) && !(bar_is_nan && !std::isnan(score))) continue;
            kept.push_back({score, doc});
            if (kept.size() == 2 * keep) cut_to_best();
        }
    }
    scores.clear();
    docs.clear();
    if (keep == 0) return;
    if (kept.size() > keep)
        std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep - 1), kept.end(),
                         CandidateBefore());
    if (kept.size() > keep) kept.resize(keep);
    std::sort(kept.begin(), kept.end(), CandidateBefore());
    merge_ranked(kept, 0.0, untouched, n, scores, docs);
}

}  // namespace rankvane
