#pragma once

#include <vector>

#include "model/PresenceModel.h"

namespace rankvane {

// BM25: presence saturated with k, length normalised with weight b.
class BM25 : public PresenceModel {
public:
    void set_model(CountedCorpus corpus, double k, double b) override;
    void set_tf(double k, double b) override;

    double k = 0.0;
    double b = 0.0;

protected:
    void refit(CountedCorpus corpus) override;
    std::vector<Parameter> parameters() override;
};

}  // namespace rankvane
