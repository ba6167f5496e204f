#pragma once

#include <string>

#include "model/Base.h"

namespace rankvane {

// BM15: BM25 without length normalisation.
class BM15 : public Base {
public:
    void set_model(const Corpus& corpus, double k);
    void set_tf(double k);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

    double k = 0.0;
};

}  // namespace rankvane
