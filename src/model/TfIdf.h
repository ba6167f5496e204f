#pragma once

#include <vector>

#include "model/PresenceModel.h"

namespace rankvane {

// TF-IDF: presence divided by document length, idf = ln N - ln(1 + df).
class TFIDF : public PresenceModel {
public:
    void set_model(CountedCorpus corpus);
    void set_tf();
    void set_idf();

protected:
    void refit(CountedCorpus corpus) override;
    std::vector<Parameter> parameters() override;
    bool saves_avgdl() const override { return false; }
};

}  // namespace rankvane
