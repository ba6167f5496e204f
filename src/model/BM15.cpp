#include "model/BM15.h"

#include "python/ModelFile.h"

namespace py = pybind11;

namespace rankvane {

namespace {

// Reads neither the document length nor avgdl.
inline double bm15_weight(double x, double k) {
    const double numerator = x * (k + 1);
    const double denominator = x + k;
    return numerator / denominator;
}

}  // namespace

void BM15::set_model(const Corpus& corpus, double k) {
    this->k = k;
    reset_model();
    init(corpus);
    Base::set_idf();
    set_tf(k);
}

void BM15::set_tf(double k) {
    set_presence_weights([=](double x, double) { return bm15_weight(x, k); });
}

void BM15::save_model(const std::string& filepath) {
    write_pickled_dict(filepath, [&](py::dict& contents) {
        contents["k"] = py::float_(k);
        save_statistics(contents, true);
    });
}

void BM15::load_model(const std::string& filepath) {
    const py::dict contents = read_pickled_dict(filepath);
    k = read_key<double>(contents, "k");
    load_statistics(contents, true);
}

}  // namespace rankvane
