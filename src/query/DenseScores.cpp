#include "query/DenseScores.h"

#include <algorithm>
#include <cmath>

namespace rankvane {

namespace {

// The [begin, end) of sorted `docs` below `doc_count`: a column may list
// documents past N after doc_n was lowered.
std::size_t end_below(const DocId* docs, std::size_t begin, std::size_t end, std::uint64_t doc_count) {
    if (begin == end || docs[end - 1] < doc_count) return end;
    return static_cast<std::size_t>(std::lower_bound(docs + begin, docs + end, doc_count) - docs);
}

// A term whose absent product is +-0: only its listed entries and the
// exceptions to its absent rule can change a sum (a sum that starts at +0.0
// never becomes -0.0, so adding +-0 leaves it as it is).
void add_listed_and_exceptions(std::uint64_t doc_count, const QueryTerm& term, double* row) {
    const WeightColumn& column = *term.column;
    const AbsentRule& rule = *column.absent;
    const double idf = term.idf;
    const DocId* listed = lists_any(column) ? column.listed->docs->data() : nullptr;
    const std::size_t listed_begin = listed ? column.listed_begin : 0;
    const std::size_t listed_end = listed ? end_below(listed, listed_begin, column.listed_end, doc_count) : 0;
    // Exceptions the column lists are overridden by the listed weight.
    std::size_t at = listed_begin;
    for (std::size_t e = 0; e < rule.exception_docs.size() && rule.exception_docs[e] < doc_count; ++e) {
        const DocId doc = rule.exception_docs[e];
        while (at < listed_end && listed[at] < doc) ++at;
        if (at < listed_end && listed[at] == doc) continue;
        row[doc] = rule.exception_values[e] * idf + row[doc];
    }
    for (std::size_t entry = listed_begin; entry < listed_end; ++entry) {
        const DocId doc = listed[entry];
        row[doc] = column.listed->weight_of(entry) * idf + row[doc];
    }
}

// Any other term adds a product to every document.
void add_every_document(std::uint64_t doc_count, const QueryTerm& term, double* row) {
    const WeightColumn& column = *term.column;
    const AbsentRule& rule = *column.absent;
    const double idf = term.idf;
    const double fill_product = rule.fill * idf;
    const DocId* listed = lists_any(column) ? column.listed->docs->data() : nullptr;
    std::size_t entry = listed ? column.listed_begin : 0;
    const std::size_t listed_end = listed ? end_below(listed, entry, column.listed_end, doc_count) : 0;
    std::size_t exception = 0;
    const std::size_t exception_count = rule.exception_docs.size();
    for (std::uint64_t doc = 0; doc < doc_count; ++doc) {
        while (exception < exception_count && rule.exception_docs[exception] < doc) ++exception;
        double product = fill_product;
        if (entry < listed_end && listed[entry] == doc) {
            product = column.listed->weight_of(entry) * idf;
            ++entry;
        } else if (exception < exception_count && rule.exception_docs[exception] == doc) {
            product = rule.exception_values[exception] * idf;
        }
        row[doc] = product + row[doc];
    }
}

}  // namespace

void dense_scores(std::uint64_t doc_count, const std::vector<QueryTerm>& terms, double* row) {
    std::fill(row, row + doc_count, 0.0);
    for (const QueryTerm& term : terms) {
        const double fill_product = term.column->absent->fill * term.idf;
        if (fill_product == 0.0 && !std::isnan(fill_product))
            add_listed_and_exceptions(doc_count, term, row);
        else
            add_every_document(doc_count, term, row);
    }
}

}  // namespace rankvane
