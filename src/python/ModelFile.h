#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "model/Base.h"

namespace rankvane {

// Pickles the dict that `fill` builds to `filepath` with the interpreter's
// pickle and open. The bytes go to a temporary file in the same directory,
// renamed over the target only once dump and close succeed, so a failed save
// never destroys an earlier file.
void write_pickled_dict(const std::string& filepath, const std::function<void(pybind11::dict&)>& fill);

// Unpickles `filepath` with an unpickler that refuses every global (model
// and corpus files hold only dicts, lists, tuples, str, int and float), turns
// the object into a dict and closes the file.
pybind11::dict read_pickled_dict(const std::string& filepath);

// A model's save_model and load_model: the model fills or reads a plain
// record with the interpreter lock released; this side pickles it.
void save_model(Base& model, const std::string& filepath);
// Reads the keys in the model's order and stores, under one lock, every value
// read before a failure, then raises that failure: a query sees the model
// before the load or after it, never in between. With restores_counts (the
// rankvane_ext classes), the optional keys "counts" and "analyzer" set the
// options too; a file without them is a presence model without an analyzer.
void load_model(Base& model, const std::string& filepath, bool restores_counts = false);

// The same, typed by class, so each class's signature names its own self.
template <class Model>
void save_model_of(Model& model, const std::string& filepath) {
    save_model(model, filepath);
}
template <class Model>
void load_model_of(Model& model, const std::string& filepath) {
    load_model(model, filepath);
}
template <class Model>
void load_model_with_counts_of(Model& model, const std::string& filepath) {
    load_model(model, filepath, true);
}

void save_corpus(Base& model, const std::string& filepath, const std::vector<std::string>& corpus);
pybind11::list load_corpus(Base& model, const std::string& filepath);

}  // namespace rankvane
