#include <algorithm>
#include <cmath>
#include <limits>

#include "query/Exhaustive.h"
#include "query/Gallop.h"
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

// One distinct column of the query with its listed range below doc_count.
struct PrunedTerm {
    const WeightColumn* column;
    double idf;
    const DocId* docs;
    std::size_t begin;
    std::size_t end;
    double upper;  // bound on the summed products of all its occurrences
    int occurrences;
};

std::size_t listed_end_below(const WeightColumn& column, std::uint64_t doc_count) {
    const DocId* docs = column.listed->docs->data();
    if (docs[column.listed_end - 1] < doc_count) return column.listed_end;
    return static_cast<std::size_t>(
        std::lower_bound(docs + column.listed_begin, docs + column.listed_end, doc_count) - docs);
}

}  // namespace

bool QueryEvaluator::pruned_top_n(std::uint64_t doc_count, const std::vector<QueryTerm>& terms, std::uint64_t n,
                                  std::vector<double>& scores, std::vector<std::uint64_t>& docs) {
    if (n == 0 || terms.size() < 2 || doc_count == 0) return false;

    // Every product must be finite and non-negative, and every absent product
    // +-0, so a partial sum bounds the final score from below.
    std::vector<PrunedTerm> distinct;
    std::vector<int> distinct_of_term(terms.size(), -1);
    double magnitude = 0.0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const QueryTerm& term = terms[t];
        const WeightColumn& column = *term.column;
        const double fill_product = column.absent->fill * term.idf;
        if (fill_product != 0.0 || std::isnan(fill_product)) return false;
        if (!column.absent->exception_docs.empty() && column.absent->exception_docs.front() < doc_count) return false;
        if (!column.listed || column.listed_begin == column.listed_end) continue;
        if (column.listed_has_nan) return false;
        const double high = std::max(column.listed_max * term.idf, column.listed_min * term.idf);
        const double low = std::min(column.listed_max * term.idf, column.listed_min * term.idf);
        if (!std::isfinite(high) || !(low >= 0.0)) return false;
        int index = -1;
        for (std::size_t c = 0; c < distinct.size(); ++c)
            if (distinct[c].column == &column && distinct[c].idf == term.idf) index = static_cast<int>(c);
        if (index < 0) {
            index = static_cast<int>(distinct.size());
            const std::size_t end = listed_end_below(column, doc_count);
            distinct.push_back({&column, term.idf, column.listed->docs->data(), column.listed_begin, end, 0.0, 0});
        }
        distinct[index].upper += high;
        ++distinct[index].occurrences;
        magnitude += high;
        distinct_of_term[t] = index;
    }
    if (distinct.size() < 2) return false;
    // Partial sums are formed in another order than the exact fold; their
    // rounding differs from it by far less than this margin.
    const double margin = bound_margin(magnitude);

    std::vector<std::size_t> order(distinct.size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return distinct[a].upper > distinct[b].upper; });
    std::vector<double> remaining(order.size() + 1, 0.0);
    for (std::size_t i = order.size(); i-- > 0;) remaining[i] = remaining[i + 1] + distinct[order[i]].upper;

    prepare(doc_count);
    std::vector<double> partials;
    auto nth_partial = [&]() {
        partials.clear();
        for (const DocId doc : touched_) partials.push_back(slots_[doc].acc);
        std::nth_element(partials.begin(), partials.begin() + static_cast<std::ptrdiff_t>(n - 1), partials.end(),
                         [](double a, double b) { return a > b; });
        return partials[n - 1] - margin;
    };

    // Phase 1: add terms, strongest bound first, until no unseen document can
    // reach the n-th partial sum (or every term is in).
    std::size_t processed = 0;
    double largest_partial = 0.0;
    for (; processed < order.size(); ++processed) {
        const PrunedTerm& term = distinct[order[processed]];
        const std::size_t cost = term.end - term.begin;
        // Checking costs a pass over the partial sums: only before a term
        // whose postings are worth skipping.
        if (touched_.size() >= n && cost >= kMinPostingsWorthChecking &&
            cost * kPartialSumsPerPostingChecked >= touched_.size() &&
            largest_partial > remaining[processed] + margin && nth_partial() > remaining[processed] + margin)
            break;
        const ListedStore& store = *term.column->listed;
        for (std::size_t e = term.begin; e < term.end; ++e) {
            const DocId doc = term.docs[e];
            DocSlot& slot = slots_[doc];
            if (slot.touched_epoch != query_epoch_) {
                slot.touched_epoch = query_epoch_;
                slot.acc = 0.0;
                touched_.push_back(doc);
            }
            const double product = store.weight_of(e) * term.idf;
            for (int o = 0; o < term.occurrences; ++o) slot.acc = product + slot.acc;
            largest_partial = std::max(largest_partial, slot.acc);
        }
    }
    if (touched_.size() < n) return false;
    const double threshold = nth_partial();
    // Documents in no list score +0.0; they must not be able to rank.
    if (!(threshold > 0.0)) return false;

    // Phase 2: the candidates that can still reach the threshold take the
    // remaining terms one by one (looked up, not read in full), and drop out
    // as soon as their bound falls below it.
    double threshold_now = threshold;
    std::vector<DocId> candidates;
    std::vector<double> bounds;
    for (const DocId doc : touched_)
        if (!(slots_[doc].acc + remaining[processed] + margin < threshold_now)) candidates.push_back(doc);
    std::sort(candidates.begin(), candidates.end());
    for (const DocId doc : candidates) bounds.push_back(slots_[doc].acc);
    for (std::size_t j = processed; j < order.size() && candidates.size() > n; ++j) {
        const PrunedTerm& term = distinct[order[j]];
        const ListedStore& store = *term.column->listed;
        // A short list is merged against the candidates, a long one searched.
        const bool merge = term.end - term.begin < kMergePostingsPerCandidate * candidates.size();
        std::size_t position = term.begin;
        for (std::size_t c = 0; c < candidates.size() && position < term.end; ++c) {
            if (merge) {
                while (position < term.end && term.docs[position] < candidates[c]) ++position;
            } else {
                position = gallop(term.docs, position, term.end, candidates[c]);
            }
            if (position < term.end && term.docs[position] == candidates[c]) {
                const double product = store.weight_of(position) * term.idf;
                for (int o = 0; o < term.occurrences; ++o) bounds[c] = product + bounds[c];
            }
        }
        partials.assign(bounds.begin(), bounds.end());
        std::nth_element(partials.begin(), partials.begin() + static_cast<std::ptrdiff_t>(n - 1), partials.end(),
                         [](double a, double b) { return a > b; });
        threshold_now = std::max(threshold_now, partials[n - 1] - margin);
        std::size_t kept = 0;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            if (bounds[c] + remaining[j + 1] + margin < threshold_now) continue;
            candidates[kept] = candidates[c];
            bounds[kept] = bounds[c];
            ++kept;
        }
        candidates.resize(kept);
        bounds.resize(kept);
    }

    // Phase 3: the survivors scored exactly, in query order.
    std::vector<double> exact(candidates.size(), 0.0);
    for (std::size_t t = 0; t < terms.size(); ++t) {
        if (distinct_of_term[t] < 0) continue;
        const PrunedTerm& term = distinct[distinct_of_term[t]];
        const ListedStore& store = *term.column->listed;
        std::size_t position = term.begin;
        for (std::size_t c = 0; c < candidates.size() && position < term.end; ++c) {
            position = gallop(term.docs, position, term.end, candidates[c]);
            if (position < term.end && term.docs[position] == candidates[c])
                exact[c] = store.weight_of(position) * term.idf + exact[c];
        }
    }

    // Candidates are distinct documents, so the order is total and the heap
    // keeps exactly the n that a full sort would put first.
    TopNHeap best(n);
    best.reserve(candidates.size());
    for (std::size_t c = 0; c < candidates.size(); ++c) best.offer({exact[c], candidates[c]});
    best.take_sorted(scores, docs);
    return true;
}

}  // namespace rankvane
