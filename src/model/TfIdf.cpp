/*
 * Supplies the two steps that fit runs for TF-IDF: idf from N and df, and presence weights over
 * plain document length.
 */
#include "model/TfIdf.h"

#include <cmath>
#include <utility>

namespace rankvane {

void TFIDF::set_model(CountedCorpus corpus) {
    fit(std::move(corpus), [this] { set_idf(); }, [this] { set_tf(); });
}

void TFIDF::set_idf() {
    const double documents = static_cast<double>(doc_n_);
    // For N = 8 and df = 1 this is ln 8 - ln 2, about 1.386; a term in all 8 documents gets a
    // slightly negative value.
    df_.for_each([&](TermId id, double df) { idf_.set(id, std::log(documents) - std::log(1.0 + df)); });
}

void TFIDF::set_tf() {
    set_presence_weights({CountFormula::Kind::tfidf, 0.0, 0.0}, [](double dl) { return dl; });
}

std::vector<PresenceModel::Parameter> TFIDF::parameters() { return {}; }

}  // namespace rankvane
