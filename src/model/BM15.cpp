#include "model/BM15.h"

#include <cmath>
#include <utility>

namespace rankvane {

void BM15::set_model(CountedCorpus corpus, double k) {
    this->k = k;
    fit(std::move(corpus), [this] { Base::set_idf(); }, [=] { set_tf(k); });
}

void BM15::set_tf(double k) {
    // No length normalisation: BM25's with k for every document's norm_k.
    set_presence_weights({CountFormula::Kind::bm25, k, 0.0}, [=](double) { return k; });
}

std::vector<PresenceModel::Parameter> BM15::parameters() { return {{"k", &k}}; }

}  // namespace rankvane
