/*
 * Fits BM25 with delta: set_tf passes k and delta with the formula kind, and a function of
 * document length for the rest.
 */
#include "model/BM25Plus.h"

#include <cmath>
#include <utility>

namespace rankvane {

void BM25Plus::set_model(CountedCorpus corpus, double k, double b, double delta) {
    this->delta = delta;
    this->k = k;
    this->b = b;
    fit(std::move(corpus), [this] { Base::set_idf(); }, [=] { set_tf(k, b, delta); });
}

void BM25Plus::set_tf(double k, double b, double delta) {
    const double avgdl = this->avgdl;
    // With b 0.5, k 2 and dl twice avgdl, the lambda returns 3.
    set_presence_weights({CountFormula::Kind::bm25plus, k, delta},
                         [=](double dl) { return ((dl * b) / avgdl + (1 - b)) * k; });
}

std::vector<PresenceModel::Parameter> BM25Plus::parameters() { return {{"k", &k}, {"b", &b}, {"delta", &delta}}; }

}  // namespace rankvane
