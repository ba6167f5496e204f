#include "model/BM25.h"

#include "python/ModelFile.h"

namespace py = pybind11;

namespace rankvane {

namespace {

inline double bm25_weight(double x, double dl, double avgdl, double k, double b) {
    const double numerator = x * (k + 1);
    const double denominator = ((dl * b) / avgdl + (1 - b)) * k + x;
    return numerator / denominator;
}

}  // namespace

void BM25::set_model(const Corpus& corpus, double k, double b) {
    this->k = k;
    this->b = b;
    reset_model();
    init(corpus);
    Base::set_idf();
    set_tf(k, b);  // virtual: a derived model builds its own table
}

void BM25::set_tf(double k, double b) {
    const double avgdl = this->avgdl;
    set_presence_weights([=](double x, double dl) { return bm25_weight(x, dl, avgdl, k, b); });
}

void BM25::save_model(const std::string& filepath) {
    write_pickled_dict(filepath, [&](py::dict& contents) {
        contents["k"] = py::float_(k);
        contents["b"] = py::float_(b);
        save_statistics(contents, true);
    });
}

void BM25::load_model(const std::string& filepath) {
    const py::dict contents = read_pickled_dict(filepath);
    k = read_key<double>(contents, "k");
    b = read_key<double>(contents, "b");
    load_statistics(contents, true);
}

}  // namespace rankvane
