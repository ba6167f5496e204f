#include "model/BM25.h"

#include <cmath>
#include <utility>

namespace rankvane {

void BM25::set_model(CountedCorpus corpus, double k, double b) {
    this->k = k;
    this->b = b;
    // set_tf is virtual: a derived model builds its own table.
    fit(std::move(corpus), [this] { Base::set_idf(); }, [=] { set_tf(k, b); });
}

void BM25::set_tf(double k, double b) {
    const double avgdl = this->avgdl;
    set_presence_weights({CountFormula::Kind::bm25, k, 0.0},
                         [=](double dl) { return ((dl * b) / avgdl + (1 - b)) * k; });
}

std::vector<PresenceModel::Parameter> BM25::parameters() { return {{"k", &k}, {"b", &b}}; }

}  // namespace rankvane
