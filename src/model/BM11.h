#pragma once

#include <vector>

#include "model/PresenceModel.h"

namespace rankvane {

// BM11: BM25 with the length normalisation always in full.
class BM11 : public PresenceModel {
public:
    void set_model(CountedCorpus corpus, double k);
    void set_tf(double k);

    double k = 0.0;

protected:
    void refit(CountedCorpus corpus) override;
    std::vector<Parameter> parameters() override;
};

}  // namespace rankvane
