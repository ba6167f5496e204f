#pragma once

#include <vector>

#include "model/PresenceModel.h"

namespace rankvane {

// BM25Plus: delta added to the finished BM25 weight.
class BM25Plus : public PresenceModel {
public:
    void set_model(CountedCorpus corpus, double k, double b, double delta);
    void set_tf(double k, double b, double delta);

    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

protected:
    void refit(CountedCorpus corpus) override;
    std::vector<Parameter> parameters() override;
};

}  // namespace rankvane
