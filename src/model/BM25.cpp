#include "model/BM25.h"

#include <cmath>
#include <utility>

namespace rankvane {

namespace {

inline double bm25_weight(double x, double dl, double avgdl, double k, double b) {
    const double numerator = x * (k + 1);
    const double denominator = ((dl * b) / avgdl + (1 - b)) * k + x;
    return numerator / denominator;
}

}  // namespace

void BM25::set_model(CountedCorpus corpus, double k, double b) {
    this->k = k;
    this->b = b;
    // set_tf is virtual: a derived model builds its own table.
    fit(std::move(corpus), [this] { Base::set_idf(); }, [=] { set_tf(k, b); });
}

void BM25::set_tf(double k, double b) {
    const double avgdl = this->avgdl;
    set_presence_weights([=](double x, double dl) { return bm25_weight(x, dl, avgdl, k, b); });
}

std::vector<PresenceModel::Parameter> BM25::parameters() { return {{"k", &k}, {"b", &b}}; }

}  // namespace rankvane
