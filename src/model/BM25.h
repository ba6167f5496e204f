#pragma once

#include <string>

#include "model/Base.h"

namespace rankvane {

// BM25: presence saturated with k, length normalised with weight b.
class BM25 : public Base {
public:
    void set_model(const Corpus& corpus, double k, double b) override;
    void set_tf(double k, double b) override;
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

    double k = 0.0;
    double b = 0.0;
};

}  // namespace rankvane
