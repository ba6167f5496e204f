#include "model/BM15.h"

#include <cmath>
#include <utility>

namespace rankvane {

namespace {

// Reads neither the document length nor avgdl.
inline double bm15_weight(double x, double k) {
    const double numerator = x * (k + 1);
    const double denominator = x + k;
    return numerator / denominator;
}

}  // namespace

void BM15::set_model(CountedCorpus corpus, double k) {
    this->k = k;
    fit(std::move(corpus), [this] { Base::set_idf(); }, [=] { set_tf(k); });
}

void BM15::set_tf(double k) {
    set_presence_weights([=](double x, double) { return bm15_weight(x, k); });
}

std::vector<PresenceModel::Parameter> BM15::parameters() { return {{"k", &k}}; }

}  // namespace rankvane
