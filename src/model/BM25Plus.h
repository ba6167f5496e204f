#pragma once

#include <string>

#include "model/Base.h"

namespace rankvane {

// BM25Plus: delta added to the finished BM25 weight.
class BM25Plus : public Base {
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
