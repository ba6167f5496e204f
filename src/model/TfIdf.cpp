#include "model/TfIdf.h"

#include <cmath>

#include "python/ModelFile.h"

namespace py = pybind11;

namespace rankvane {

namespace {

inline double tfidf_weight(double x, double dl) { return x / dl; }

}  // namespace

void TFIDF::set_model(const Corpus& corpus) {
    reset_model();
    init(corpus);
    set_idf();
    set_tf();
}

void TFIDF::set_idf() {
    const double documents = static_cast<double>(doc_n_);
    df_.for_each([&](TermId id, double df) { idf_.set(id, std::log(documents) - std::log(1.0 + df)); });
}

void TFIDF::set_tf() {
    set_presence_weights([](double x, double dl) { return tfidf_weight(x, dl); });
}

void TFIDF::save_model(const std::string& filepath) {
    write_pickled_dict(filepath, [&](py::dict& contents) { save_statistics(contents, false); });
}

void TFIDF::load_model(const std::string& filepath) {
    const py::dict contents = read_pickled_dict(filepath);
    load_statistics(contents, false);
}

}  // namespace rankvane
