#pragma once

#include <string>

#include "model/Base.h"

namespace rankvane {

// BM25L: delta added to the normalised presence before saturation.
class BM25L : public Base {
public:
    void set_model(const Corpus& corpus, double k, double b, double delta);
    void set_tf(double k, double b, double delta);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;
};

}  // namespace rankvane
