/*
 * Checks whether the products of a query's terms can be bounded for pruning, and gathers the
 * bounds. The terms are taken in query order; the first that breaks a condition ends the work with
 * false, and repeats of one column and idf are folded into one entry. After false the lists may be
 * partly filled and margin keeps its former value, so read them only after true.
 */
#include "query/PrunedTerms.h"

#include <algorithm>
#include <cmath>

#include "query/TopN.h"

namespace rankvane {

namespace {

// Needs a non-empty listed range, because the last entry is read before any search.
std::size_t listed_end_below(const WeightColumn& column, std::uint64_t doc_count) {
    const DocId* docs = column.listed->docs->data();
    if (docs[column.listed_end - 1] < doc_count) return column.listed_end;
    return static_cast<std::size_t>(
        std::lower_bound(docs + column.listed_begin, docs + column.listed_end, doc_count) - docs);
}

// The absent product is +-0 at every document below doc_count.
bool adds_nothing_absent(const QueryTerm& term, std::uint64_t doc_count) {
    const AbsentRule& absent = *term.column->absent;
    const double fill_product = absent.fill * term.idf;
    if (fill_product != 0.0 || std::isnan(fill_product)) return false;
    return absent.exception_docs.empty() || absent.exception_docs.front() >= doc_count;
}

}  // namespace

bool PrunedTerms::collect(std::uint64_t doc_count, const std::vector<QueryTerm>& terms) {
    distinct.clear();
    distinct_of_term.assign(terms.size(), -1);
    double magnitude = 0.0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const QueryTerm& term = terms[t];
        const WeightColumn& column = *term.column;
        if (!adds_nothing_absent(term, doc_count)) return false;
        if (!lists_any(column)) continue;
        if (column.listed_has_nan) return false;
        // A negative idf swaps the extremes: weights 1 to 3 at idf -2 give high -2 and low -6,
        // which the next check refuses.
        const double high = std::max(column.listed_max * term.idf, column.listed_min * term.idf);
        const double low = std::min(column.listed_max * term.idf, column.listed_min * term.idf);
        if (!std::isfinite(high) || !(low >= 0.0)) return false;
        const auto same = std::find_if(distinct.begin(), distinct.end(), [&](const PrunedTerm& known) {
            return known.column == &column && known.idf == term.idf;
        });
        // Taken before push_back can invalidate the iterator; for a new entry it is the old size,
        // the slot about to be filled.
        const int index = static_cast<int>(same - distinct.begin());
        if (same == distinct.end()) {
            const std::size_t end = listed_end_below(column, doc_count);
            distinct.push_back({&column, term.idf, column.listed->docs->data(), column.listed_begin, end, high, 0.0, 0});
        }
        distinct[static_cast<std::size_t>(index)].upper += high;
        ++distinct[static_cast<std::size_t>(index)].occurrences;
        distinct_of_term[t] = index;
        magnitude += high;
    }
    margin = bound_margin(magnitude);
    return true;
}

}  // namespace rankvane
