#include "query/DenseScores.h"

#include <algorithm>

namespace rankvane {

namespace {

// A term whose fill product is +-0: only its listed entries and the
// exceptions to its absent rule can change a sum (a sum that starts at +0.0
// never becomes -0.0, so adding +-0 leaves it as it is).
void add_listed_and_exceptions(std::uint64_t doc_count, const PlannedTerm& term, double idf, double* row) {
    const AbsentRule& rule = term.absent();
    // Exceptions the column lists are overridden by the listed weight.
    PostingCursor listed = term.cursor();
    for (std::size_t e = 0; e < rule.exception_docs.size() && rule.exception_docs[e] < doc_count; ++e) {
        const DocId doc = rule.exception_docs[e];
        listed.advance_to(doc);
        if (listed.doc() == doc) continue;
        row[doc] = rule.exception_values[e] * idf + row[doc];
    }
    term.cursor().for_each([&](DocId doc, double weight) { row[doc] = weight * idf + row[doc]; });
}

// Any other term adds a product to every document.
void add_every_document(std::uint64_t doc_count, const PlannedTerm& term, double idf, double* row) {
    const AbsentRule& rule = term.absent();
    const double fill_product = rule.fill * idf;
    PostingCursor listed = term.cursor();
    std::size_t exception = 0;
    const std::size_t exception_count = rule.exception_docs.size();
    for (std::uint64_t doc = 0; doc < doc_count; ++doc) {
        while (exception < exception_count && rule.exception_docs[exception] < doc) ++exception;
        double product = fill_product;
        if (listed.doc() == doc) {
            product = listed.weight() * idf;
            listed.next();
        } else if (exception < exception_count && rule.exception_docs[exception] == doc) {
            product = rule.exception_values[exception] * idf;
        }
        row[doc] = product + row[doc];
    }
}

}  // namespace

void dense_scores(std::uint64_t doc_count, const std::vector<QueryTerm>& terms, double* row) {
    std::fill(row, row + doc_count, 0.0);
    QueryPlan plan;
    plan.build(doc_count, terms);
    for (std::size_t t = 0; t < plan.term_count(); ++t) {
        const PlannedTerm& term = plan.planned(t);
        if (term.fill_adds_nothing)
            add_listed_and_exceptions(doc_count, term, plan.term(t).idf, row);
        else
            add_every_document(doc_count, term, plan.term(t).idf, row);
    }
}

}  // namespace rankvane
