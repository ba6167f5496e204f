#include "query/RankOrdered.h"
#include "query/Gallop.h"
#include "query/TopN.h"
#include "query/TopNHeap.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rankvane {

namespace {

// One distinct column of the query, walked in rank order.
struct RankCursor {
    const DocId* ranks;
    std::size_t position;
    std::size_t end;
    double idf_total;   // idf times the occurrences of the column in the query
    double fill_total;  // the absent product times those occurrences

    bool done() const { return position >= end; }
    DocId rank() const { return ranks[position]; }
    void seek(DocId target) { position = gallop(ranks, position, end, target); }
};

}  // namespace

bool ranked_top_n(std::uint64_t doc_count, const std::vector<QueryTerm>& terms, std::uint64_t n,
                  std::vector<double>& scores, std::vector<std::uint64_t>& docs) {
    if (n == 0 || terms.empty() || doc_count == 0) return false;

    // Every term must list its weights from one per-document vector with a
    // rank index, and hold one absent weight (no exceptions) no larger than
    // any listed weight; idf must be finite and non-negative. Then a score can
    // only grow with the weight and with each term present.
    const ListedStore* store = nullptr;
    for (const QueryTerm& term : terms) {
        const WeightColumn& column = *term.column;
        if (!column.listed || column.listed_begin == column.listed_end) continue;
        if (!column.listed->rank_index || (store != nullptr && column.listed.get() != store)) return false;
        store = column.listed.get();
    }
    if (store == nullptr) return false;
    const RankIndex& index = *store->rank_index;
    const std::size_t ranked = index.ranked_count;
    const double lowest_weight =
        ranked > 0 ? index.weight_of_rank[ranked - 1] : std::numeric_limits<double>::infinity();

    // One absent rule for every term; its exceptions and the unranked
    // documents are scored apart, the walk covers the others.
    const AbsentRule* rule = terms[0].column->absent.get();
    for (const QueryTerm& term : terms)
        if (term.column->absent.get() != rule) return false;
    std::vector<DocId> apart;
    for (const DocId doc : rule->exception_docs)
        if (doc < doc_count) apart.push_back(doc);
    const std::size_t exception_count = apart.size();
    for (const DocId doc : index.unranked_docs)
        if (doc < doc_count) apart.push_back(doc);
    if (apart.size() > kMaxDocsSetApart) return false;
    std::inplace_merge(apart.begin(), apart.begin() + static_cast<std::ptrdiff_t>(exception_count), apart.end());
    apart.erase(std::unique(apart.begin(), apart.end()), apart.end());
    auto is_exception = [&](DocId doc) {
        return std::binary_search(rule->exception_docs.begin(), rule->exception_docs.end(), doc);
    };

    std::vector<const WeightColumn*> columns;
    std::vector<RankCursor> cursors;
    std::vector<int> cursor_of_term(terms.size(), -1);
    std::vector<double> fill_product(terms.size());
    double untouched_score = 0.0;  // the exact fold for a document in no list
    double magnitude = 0.0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const QueryTerm& term = terms[t];
        const WeightColumn& column = *term.column;
        const double fill = rule->fill;
        if (!(term.idf >= 0.0) || !std::isfinite(term.idf) || !std::isfinite(fill) || !(fill <= lowest_weight))
            return false;
        fill_product[t] = fill * term.idf;
        untouched_score = fill_product[t] + untouched_score;
        magnitude += std::fabs(fill_product[t]) + std::fabs(index.weight_of_rank.front() * term.idf);
        if (!column.listed || column.listed_begin == column.listed_end) continue;
        int found = -1;
        for (std::size_t c = 0; c < columns.size(); ++c)
            if (columns[c] == &column) found = static_cast<int>(c);
        if (found < 0) {
            found = static_cast<int>(cursors.size());
            columns.push_back(&column);
            // The walk stops before the unranked documents.
            const DocId* first = index.ranks.data() + column.listed_begin;
            const DocId* last = index.ranks.data() + column.listed_end;
            const std::size_t end = static_cast<std::size_t>(
                std::lower_bound(first, last, static_cast<DocId>(ranked)) - index.ranks.data());
            cursors.push_back({index.ranks.data(), column.listed_begin, end, 0.0, 0.0});
        }
        // The same term always carries the same idf within one query.
        cursors[found].idf_total += term.idf;
        cursors[found].fill_total += fill_product[t];
        cursor_of_term[t] = found;
    }
    // Bounds below are sums formed in another order than the exact fold: this
    // margin covers their rounding.
    const double margin = bound_margin(magnitude);
    double all_absent = 0.0;
    for (std::size_t t = 0; t < terms.size(); ++t) all_absent += fill_product[t];

    // Cheapest columns first (the absent weight is shared, so by idf).
    std::vector<std::size_t> order(cursors.size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return cursors[a].idf_total < cursors[b].idf_total; });
    // What presence in a column adds to a score, at weight w.
    auto gain = [&](const RankCursor& cursor, double weight) { return weight * cursor.idf_total - cursor.fill_total; };

    TopNHeap best(n);
    double threshold = best.threshold();
    auto offer = [&](const Candidate& candidate) {
        best.offer(candidate);
        threshold = best.threshold();
    };

    // The documents set apart, each by the exact fold with looked-up presence.
    for (const DocId doc : apart) {
        const bool exception = is_exception(doc);
        double absent_value = rule->fill;
        if (exception) {
            const auto at = std::lower_bound(rule->exception_docs.begin(), rule->exception_docs.end(), doc);
            absent_value = rule->exception_values[static_cast<std::size_t>(at - rule->exception_docs.begin())];
        }
        double score = 0.0;
        for (const QueryTerm& term : terms) {
            const WeightColumn& column = *term.column;
            bool present = false;
            if (column.listed && column.listed_begin != column.listed_end) {
                const DocId* first = column.listed->docs->data() + column.listed_begin;
                const DocId* last = column.listed->docs->data() + column.listed_end;
                present = std::binary_search(first, last, doc);
            }
            score = (present ? store->weight_by_doc[doc] : absent_value) * term.idf + score;
        }
        offer({score, doc});
    }

    std::size_t first_essential = 0;
    // Values that depend only on the weight (and the threshold), kept while
    // the walk stays on one weight.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double top_weight = nan, top_possible = 0.0;
    double checked_weight = nan, checked_threshold = nan;
    double gains_weight = nan, nonessential_gain = 0.0;
    std::size_t gains_essential = 0;
    for (;;) {
        DocId rank = std::numeric_limits<DocId>::max();
        bool any = false;
        for (std::size_t i = first_essential; i < order.size(); ++i) {
            const RankCursor& cursor = cursors[order[i]];
            if (!cursor.done() && (!any || cursor.rank() < rank)) {
                rank = cursor.rank();
                any = true;
            }
        }
        if (!any) break;
        // Weights never grow along the ranks: this one bounds every later document.
        const double weight = index.weight_of_rank[rank];
        const bool full = best.full();
        if (full) {
            // Exact bound: rounding is monotone, so no document from here on
            // scores above the fold with every listed term present at this
            // weight. Weights come in long runs: fold once per weight.
            if (!(weight == top_weight)) {
                top_possible = 0.0;
                for (std::size_t t = 0; t < terms.size(); ++t)
                    top_possible = (cursor_of_term[t] >= 0 ? weight * terms[t].idf : fill_product[t]) + top_possible;
                top_weight = weight;
            }
            if (top_possible < threshold) break;
            if (top_possible == threshold && best.worst().doc < index.doc_of_rank[rank]) {
                // The rest of this weight level can at best tie, with higher
                // indices: it cannot enter. Jump past it.
                const auto level_end = std::upper_bound(index.weight_of_rank.begin() + rank,
                                                        index.weight_of_rank.begin() + static_cast<std::ptrdiff_t>(ranked), weight,
                                                        [](double value, double element) { return value > element; });
                const DocId next_rank = static_cast<DocId>(level_end - index.weight_of_rank.begin());
                for (RankCursor& cursor : cursors) cursor.seek(next_rank);
                continue;
            }
            // Columns whose documents, alone, cannot reach the threshold stop
            // producing candidates.
            if (!(weight == checked_weight && threshold == checked_threshold)) {
                const std::size_t before = first_essential;
                double cheap = all_absent;
                for (std::size_t i = 0; i <= first_essential && i < order.size(); ++i)
                    cheap += gain(cursors[order[i]], weight);
                while (first_essential < order.size() && cheap + margin < threshold) {
                    ++first_essential;
                    if (first_essential < order.size()) cheap += gain(cursors[order[first_essential]], weight);
                }
                checked_weight = weight;
                checked_threshold = threshold;
                if (first_essential != before) continue;
            }
        }

        if (!(weight == gains_weight && first_essential == gains_essential)) {
            nonessential_gain = 0.0;
            for (std::size_t i = 0; i < first_essential; ++i) nonessential_gain += gain(cursors[order[i]], weight);
            gains_weight = weight;
            gains_essential = first_essential;
        }
        double bound = all_absent + margin + nonessential_gain;
        for (std::size_t i = first_essential; i < order.size(); ++i) {
            const RankCursor& cursor = cursors[order[i]];
            if (!cursor.done() && cursor.rank() == rank) bound += gain(cursor, weight);
        }
        const DocId doc = index.doc_of_rank[rank];
        if (doc < doc_count && !(full && bound < threshold) && !(exception_count > 0 && is_exception(doc))) {
            for (std::size_t i = 0; i < first_essential; ++i) cursors[order[i]].seek(rank);
            // The exact fold, in query order, with the same products as the
            // exhaustive evaluation.
            double score = 0.0;
            for (std::size_t t = 0; t < terms.size(); ++t) {
                const int c = cursor_of_term[t];
                const bool present = c >= 0 && !cursors[c].done() && cursors[c].rank() == rank;
                score = (present ? weight * terms[t].idf : fill_product[t]) + score;
            }
            offer({score, doc});
        }
        for (std::size_t i = first_essential; i < order.size(); ++i) {
            RankCursor& cursor = cursors[order[i]];
            if (!cursor.done() && cursor.rank() == rank) ++cursor.position;
        }
    }

    // Documents in no list share one score: leave the query to the exhaustive
    // path whenever they could still rank.
    if (!best.full() || !(best.worst().score > untouched_score)) return false;
    best.take_sorted(scores, docs);
    return true;
}

}  // namespace rankvane
