#include "model/BM25L.h"

#include "python/ModelFile.h"

namespace py = pybind11;

namespace rankvane {

namespace {

inline double bm25l_weight(double x, double dl, double avgdl, double k, double b, double delta) {
    const double norm = (dl * b) / avgdl + (1 - b);
    const double adj = x / norm + delta;
    return (adj * (k + 1)) / (adj + k);
}

}  // namespace

void BM25L::set_model(const Corpus& corpus, double k, double b, double delta) {
    this->delta = delta;
    this->k = k;
    this->b = b;
    reset_model();
    init(corpus);
    Base::set_idf();
    set_tf(k, b, delta);
}

void BM25L::set_tf(double k, double b, double delta) {
    const double avgdl = this->avgdl;
    set_presence_weights([=](double x, double dl) { return bm25l_weight(x, dl, avgdl, k, b, delta); });
}

void BM25L::save_model(const std::string& filepath) {
    write_pickled_dict(filepath, [&](py::dict& contents) {
        contents["k"] = py::float_(k);
        contents["b"] = py::float_(b);
        contents["delta"] = py::float_(delta);
        save_statistics(contents, true);
    });
}

void BM25L::load_model(const std::string& filepath) {
    const py::dict contents = read_pickled_dict(filepath);
    k = read_key<double>(contents, "k");
    b = read_key<double>(contents, "b");
    delta = read_key<double>(contents, "delta");
    load_statistics(contents, true);
}

}  // namespace rankvane
