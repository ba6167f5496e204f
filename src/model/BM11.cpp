#include "model/BM11.h"

#include "python/ModelFile.h"

namespace py = pybind11;

namespace rankvane {

namespace {

inline double bm11_weight(double x, double dl, double avgdl, double k) {
    const double numerator = x * (k + 1);
    const double denominator = (dl / avgdl) * k + x;
    return numerator / denominator;
}

}  // namespace

void BM11::set_model(const Corpus& corpus, double k) {
    this->k = k;
    reset_model();
    init(corpus);
    Base::set_idf();
    set_tf(k);
}

void BM11::set_tf(double k) {
    const double avgdl = this->avgdl;
    set_presence_weights([=](double x, double dl) { return bm11_weight(x, dl, avgdl, k); });
}

void BM11::save_model(const std::string& filepath) {
    write_pickled_dict(filepath, [&](py::dict& contents) {
        contents["k"] = py::float_(k);
        save_statistics(contents, true);
    });
}

void BM11::load_model(const std::string& filepath) {
    const py::dict contents = read_pickled_dict(filepath);
    k = read_key<double>(contents, "k");
    load_statistics(contents, true);
}

}  // namespace rankvane
