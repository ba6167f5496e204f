#include "model/TfIdf.h"

#include <cmath>
#include <utility>

namespace rankvane {

namespace {

inline double tfidf_weight(double x, double dl) { return x / dl; }

}  // namespace

void TFIDF::set_model(CountedCorpus corpus) {
    fit(std::move(corpus), [this] { set_idf(); }, [this] { set_tf(); });
}

void TFIDF::set_idf() {
    const double documents = static_cast<double>(doc_n_);
    df_.for_each([&](TermId id, double df) { idf_.set(id, std::log(documents) - std::log(1.0 + df)); });
}

void TFIDF::set_tf() {
    set_presence_weights([](double x, double dl) { return tfidf_weight(x, dl); });
}

std::vector<PresenceModel::Parameter> TFIDF::parameters() { return {}; }

}  // namespace rankvane
