#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/WeightTable.h"
#include "query/PostingCursor.h"

namespace rankvane {

// One query token found in tf, with the idf it is multiplied by.
struct QueryTerm {
    const WeightColumn* column;
    double idf;
};

// One distinct term of a query (a column and its idf), however often the
// query repeats it, with what every strategy needs to know of it.
struct PlannedTerm {
    const WeightColumn* column = nullptr;
    double idf = 0.0;
    int occurrences = 0;
    // The listed entries below the document count: a column may list
    // documents past N (after doc_n was lowered), and those are never read.
    std::size_t listed_begin = 0;
    std::size_t listed_end = 0;
    // The absent product at every document that is not an exception.
    double fill_product = 0.0;
    // The fill product is +-0: adding it changes no sum, since a sum that
    // starts at +0.0 never becomes -0.0.
    bool fill_adds_nothing = false;
    // ... and no exception to the absent rule lies below the document count.
    bool absent_adds_nothing = false;
    // Every listed product of one occurrence is finite and non-negative
    // (none is NaN), between `low` and `high`.
    bool bounded = false;
    double high = 0.0;
    double low = 0.0;
    // A bound on the products of all its occurrences, summed.
    double upper = 0.0;

    bool lists_any() const { return listed_begin != listed_end; }
    std::size_t listed_count() const { return listed_end - listed_begin; }
    const ListedStore& store() const { return *column->listed; }
    const AbsentRule& absent() const { return *column->absent; }
    // A term that lists nothing gives a cursor that is done from the start.
    PostingCursor cursor() const {
        return lists_any() ? PostingCursor(store(), listed_begin, listed_end) : PostingCursor();
    }
};

// The facts about one query that the strategies choose by and read, computed
// once: its distinct terms, their bounds, the absent-term rules and the
// listed totals.
struct QueryPlan {
    std::uint64_t doc_count = 0;
    const std::vector<QueryTerm>* terms = nullptr;
    std::vector<PlannedTerm> distinct;
    std::vector<std::size_t> distinct_of_term;  // for every term of the query
    std::vector<std::size_t> listing;           // the distinct terms that list an entry, in order of first use

    // Listed entries below the document count, over the query's terms
    // (a repeated term counted each time).
    std::uint64_t listed_total = 0;
    // Every term's absent product is +-0 at every document: only listed
    // entries change a score, and a document in no list scores +0.0.
    bool absent_adds_nothing = true;
    // Every listed product finite and non-negative: partial sums bound the
    // scores from below and sums of bounds from above. With
    // absent_adds_nothing, the terms that pruning may bound.
    bool bounded = true;
    // The widening of every comparison of a sum of `high` bounds with a
    // threshold: such sums are formed in another order than the exact fold.
    double margin = 0.0;
    // The absent rule every term shares (null when they differ).
    const AbsentRule* shared_absent_rule = nullptr;
    // The store every listing term reads, when they all read one with a
    // rank index (null otherwise).
    const ListedStore* shared_ranked_store = nullptr;
    // Every idf finite and non-negative.
    bool idfs_non_negative = true;
    // Some listing term has block maxima to skip by.
    bool any_block_maxima = false;

    void build(std::uint64_t doc_count, const std::vector<QueryTerm>& terms);

    std::size_t term_count() const { return terms->size(); }
    const QueryTerm& term(std::size_t t) const { return (*terms)[t]; }
    const PlannedTerm& planned(std::size_t t) const { return distinct[distinct_of_term[t]]; }
    bool empty() const { return terms->empty() || doc_count == 0; }
    // Pruning may bound every term.
    bool prunable() const { return absent_adds_nothing && bounded; }
};

}  // namespace rankvane
