/*
 * Declares a one-parameter presence model: set_model stores k before fitting, while set_tf weighs
 * with its argument and leaves the member unchanged.
 */
#pragma once

#include <vector>

#include "model/PresenceModel.h"

namespace rankvane {

// BM15: BM25 without length normalisation.
class BM15 : public PresenceModel {
public:
    void set_model(CountedCorpus corpus, double k);
    void set_tf(double k);

    double k = 0.0;

protected:
    void refit(CountedCorpus corpus) override;
    std::vector<Parameter> parameters() override;
};

}  // namespace rankvane
