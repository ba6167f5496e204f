/*
 * Supplies the idf and tf steps that fitting runs and shard weighing calls again with corpus-wide
 * counts.
 */
#include "model/TfIdf.h"

#include <cmath>
#include <utility>

#include "model/CountLogs.h"

namespace rankvane {

void TFIDF::set_model(CountedCorpus corpus) {
    fit(std::move(corpus), [this] { set_idf(); }, [this] { set_tf(); });
}

void TFIDF::set_idf() {
    const double log_documents = std::log(static_cast<double>(doc_n_));
    CountLogs log_of_df(1.0);
    // Goes negative for a term in every document: with N = 4 and df = 4, ln 4 - ln 5 is about
    // -0.22.
    df_.for_each([&](TermId id, double df) { idf_.set(id, log_documents - log_of_df(df)); });
}

void TFIDF::set_tf() {
    // The divisor is the plain document length, so avgdl plays no part.
    set_presence_weights({CountFormula::Kind::tfidf, 0.0, 0.0}, [](double dl) { return dl; });
}

std::vector<PresenceModel::Parameter> TFIDF::parameters() { return {}; }

}  // namespace rankvane
