/*
 * Gathers in one pass over the query the facts that strategies choose by. Each new pair of column
 * and idf goes through plan_term, which clips its listed range to the document count and bounds
 * its products; build then adds every occurrence to the entry and to the query-wide totals and
 * flags. Unlike a check that stops early, a term that cannot be bounded only clears a flag, and
 * the plan is still completed. The plan keeps a pointer to the query's terms, so that vector must
 * outlive its use.
 */
#include "query/QueryPlan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "query/TopN.h"

namespace rankvane {

namespace {

// Every document id is below this, so a larger count clips nothing.
constexpr std::uint64_t kMaxDocBelow = std::numeric_limits<DocId>::max();

// The end of the column's listed entries below doc_count.
std::size_t listed_end_below(const WeightColumn& column, std::uint64_t doc_count) {
    // Packed postings are searched through their own lower_bound; the others through the plain
    // docs array. Both paths need a non-empty range, which plan_term checks first.
    if (const PackedPostings* packed = column.listed->packed.get()) {
        // Returning here also keeps the cast to DocId below from cutting off high bits of the
        // count.
        if (doc_count > kMaxDocBelow) return column.listed_end;
        // A column over a whole list (every fitted one) ends below the count
        // when its last block's header says so: no block decoded.
        const std::size_t list = packed->list_of(column.listed_begin);
        if (packed->offsets()[list + 1] == column.listed_end &&
            packed->block(packed->first_block(list + 1) - 1).last < doc_count)
            return column.listed_end;
        return packed->lower_bound(column.listed_begin, column.listed_end, static_cast<DocId>(doc_count));
    }
    const DocId* docs = column.listed->docs->data();
    if (docs[column.listed_end - 1] < doc_count) return column.listed_end;
    return static_cast<std::size_t>(
        std::lower_bound(docs + column.listed_begin, docs + column.listed_end, doc_count) - docs);
}

PlannedTerm plan_term(const QueryTerm& term, std::uint64_t doc_count) {
    const WeightColumn& column = *term.column;
    const AbsentRule& absent = *column.absent;
    PlannedTerm planned;
    planned.column = &column;
    planned.idf = term.idf;
    // Without listed entries both ends stay 0, so lists_any is false and the bounds stay 0.
    if (column.listed && column.listed_begin != column.listed_end) {
        planned.listed_begin = column.listed_begin;
        planned.listed_end = listed_end_below(column, doc_count);
    }
    planned.fill_product = absent.fill * term.idf;
    planned.fill_adds_nothing = planned.fill_product == 0.0 && !std::isnan(planned.fill_product);
    planned.absent_adds_nothing =
        planned.fill_adds_nothing && (absent.exception_docs.empty() || absent.exception_docs.front() >= doc_count);
    planned.bounded = true;
    if (planned.lists_any()) {
        // The extremes are those of the whole column, so they still hold, if loosely, for a
        // clipped range. Taking max and min of both products covers a negative idf: weights 1 to 3
        // at -2 give high -2 and low -6, hence not bounded.
        planned.high = std::max(column.listed_max * term.idf, column.listed_min * term.idf);
        planned.low = std::min(column.listed_max * term.idf, column.listed_min * term.idf);
        planned.bounded = !column.listed_has_nan && std::isfinite(planned.high) && planned.low >= 0.0;
    }
    return planned;
}

}  // namespace

void QueryPlan::build(std::uint64_t count, const std::vector<QueryTerm>& query) {
    doc_count = count;
    terms = &query;
    distinct.clear();
    listing.clear();
    distinct_of_term.resize(query.size());
    listed_total = 0;
    absent_adds_nothing = true;
    bounded = true;
    shared_absent_rule = query.empty() ? nullptr : query.front().column->absent.get();
    shared_ranked_store = nullptr;
    // Kept apart from the pointer, which follows the latest store: with stores A, B, B the third
    // term matches the second, and only this flag remembers the mismatch.
    bool one_ranked_store = true;
    idfs_non_negative = true;
    any_block_maxima = false;
    double magnitude = 0.0;
    for (std::size_t t = 0; t < query.size(); ++t) {
        const QueryTerm& term = query[t];
        // Repeated terms share one entry; a NaN idf never equals itself, so
        // such a term stands alone each time, which is merely slower.
        const auto same = std::find_if(distinct.begin(), distinct.end(), [&](const PlannedTerm& known) {
            return known.column == term.column && known.idf == term.idf;
        });
        // Computed before push_back, which may invalidate the iterator; for a new term it is the
        // index the entry will get.
        const std::size_t d = static_cast<std::size_t>(same - distinct.begin());
        if (same == distinct.end()) {
            distinct.push_back(plan_term(term, count));
            const PlannedTerm& fresh = distinct.back();
            if (fresh.lists_any()) {
                listing.push_back(d);
                const ListedStore& store = fresh.store();
                any_block_maxima |= !store.block_max.empty();
                if (!store.rank_index || (shared_ranked_store != nullptr && &store != shared_ranked_store))
                    one_ranked_store = false;
                shared_ranked_store = &store;
            }
        }
        // Looked up only after a possible push_back, since growth may move the entries.
        PlannedTerm& planned = distinct[d];
        distinct_of_term[t] = d;
        ++planned.occurrences;
        planned.upper += planned.high;
        // Counted per occurrence: a term with 40 entries below the count, used twice, adds 80.
        listed_total += planned.listed_count();
        absent_adds_nothing &= planned.absent_adds_nothing;
        bounded &= planned.bounded;
        if (planned.lists_any()) magnitude += planned.high;
        if (term.column->absent.get() != shared_absent_rule) shared_absent_rule = nullptr;
        // The negated comparison also catches a NaN idf.
        if (!(term.idf >= 0.0) || !std::isfinite(term.idf)) idfs_non_negative = false;
    }
    if (!one_ranked_store) shared_ranked_store = nullptr;
    margin = bound_margin(magnitude);
}

}  // namespace rankvane
