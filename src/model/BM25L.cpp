/*
 * Weighs each count or presence by dividing it by a length norm, adding delta and saturating with
 * k; set_model stores the parameters, then hands fit the idf and tf steps.
 */
#include "model/BM25L.h"

#include <cmath>
#include <utility>

namespace rankvane {

namespace {

inline double bm25l_weight(double x, double dl, double avgdl, double k, double b, double delta) {
    // With b 0.5 and dl twice avgdl, norm is 1.5.
    const double norm = (dl * b) / avgdl + (1 - b);
    const double adj = x / norm + delta;
    return (adj * (k + 1)) / (adj + k);
}

}  // namespace

void BM25L::set_model(CountedCorpus corpus, double k, double b, double delta) {
    this->delta = delta;
    this->k = k;
    this->b = b;
    fit(std::move(corpus), [this] { Base::set_idf(); }, [=] { set_tf(k, b, delta); });
}

void BM25L::set_tf(double k, double b, double delta) {
    const double avgdl = this->avgdl;
    set_presence_weights([=](double x, double dl) { return bm25l_weight(x, dl, avgdl, k, b, delta); });
}

std::vector<PresenceModel::Parameter> BM25L::parameters() { return {{"k", &k}, {"b", &b}, {"delta", &delta}}; }

}  // namespace rankvane
