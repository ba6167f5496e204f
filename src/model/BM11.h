#pragma once

#include <string>

#include "model/Base.h"

namespace rankvane {

// BM11: BM25 with the length normalisation always in full.
class BM11 : public Base {
public:
    void set_model(const Corpus& corpus, double k);
    void set_tf(double k);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

    double k = 0.0;
};

}  // namespace rankvane
