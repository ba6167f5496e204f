/*
 * Fits BM25 weights with a norm proportional to document length: at k = 1.5, a document twice the
 * average length gets 2 * 1.5 = 3.
 */
#include "model/BM11.h"

#include <cmath>
#include <utility>

namespace rankvane {

void BM11::set_model(CountedCorpus corpus, double k) {
    this->k = k;
    fit(std::move(corpus), [this] { Base::set_idf(); }, [=] { set_tf(k); });
}

void BM11::set_tf(double k) {
    const double avgdl = this->avgdl;
    set_presence_weights({CountFormula::Kind::bm25, k, 0.0}, [=](double dl) { return (dl / avgdl) * k; });
}

std::vector<PresenceModel::Parameter> BM11::parameters() { return {{"k", &k}}; }

}  // namespace rankvane
