#pragma once

#include <string>

#include "model/Base.h"

namespace rankvane {

// TF-IDF: presence divided by document length, idf = ln N - ln(1 + df).
class TFIDF : public Base {
public:
    void set_model(const Corpus& corpus);
    void set_tf();
    void set_idf();
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;
};

}  // namespace rankvane
