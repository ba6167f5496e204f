#include "model/BM11.h"

#include <cmath>
#include <utility>

namespace rankvane {

namespace {

inline double bm11_weight(double x, double dl, double avgdl, double k) {
    const double numerator = x * (k + 1);
    const double denominator = (dl / avgdl) * k + x;
    return numerator / denominator;
}

}  // namespace

void BM11::set_model(CountedCorpus corpus, double k) {
    this->k = k;
    fit(std::move(corpus), [this] { Base::set_idf(); }, [=] { set_tf(k); });
}

void BM11::set_tf(double k) {
    const double avgdl = this->avgdl;
    set_presence_weights([=](double x, double dl) { return bm11_weight(x, dl, avgdl, k); });
}

std::vector<PresenceModel::Parameter> BM11::parameters() { return {{"k", &k}}; }

}  // namespace rankvane
