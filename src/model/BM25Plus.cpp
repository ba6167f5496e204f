#include "model/BM25Plus.h"

#include <cmath>
#include <utility>

namespace rankvane {

namespace {

inline double bm25plus_weight(double x, double dl, double avgdl, double k, double b, double delta) {
    const double numerator = x * (k + 1);
    const double denominator = ((dl * b) / avgdl + (1 - b)) * k + x;
    return numerator / denominator + delta;
}

}  // namespace

void BM25Plus::set_model(CountedCorpus corpus, double k, double b, double delta) {
    this->delta = delta;
    this->k = k;
    this->b = b;
    fit(std::move(corpus), [this] { Base::set_idf(); }, [=] { set_tf(k, b, delta); });
}

void BM25Plus::set_tf(double k, double b, double delta) {
    const double avgdl = this->avgdl;
    set_presence_weights([=](double x, double dl) { return bm25plus_weight(x, dl, avgdl, k, b, delta); });
}

std::vector<PresenceModel::Parameter> BM25Plus::parameters() { return {{"k", &k}, {"b", &b}, {"delta", &delta}}; }

}  // namespace rankvane
