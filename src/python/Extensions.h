#pragma once

// What rankvane_ext adds on the objects rankvane creates.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "index/Corpus.h"
#include "model/Base.h"

namespace rankvane {

// The threads batch calls and fits use: 0 for every usable core, n > 0 for n.
void set_num_threads(const pybind11::int_& threads);
std::size_t get_num_threads();

// A rankvane_ext class: the rankvane class Model with the counts option
// chosen at construction. A type of its own, so that the binding can register
// it as a subclass of Model's.
template <class Model>
class WithCountsOption : public Model {};

template <class Model>
std::unique_ptr<WithCountsOption<Model>> make_with_counts(bool counts) {
    auto model = std::make_unique<WithCountsOption<Model>>();
    model->counts = counts;
    return model;
}

template <class Model>
std::unique_ptr<WithCountsOption<Model>> make_with_options(bool counts,
                                                           std::optional<std::shared_ptr<text::Analyzer>> analyzer) {
    auto model = make_with_counts<Model>(counts);
    if (analyzer) model->analyzer = std::move(*analyzer);
    return model;
}

// The option, read under the shared model lock.
template <class Model>
bool counts_of(WithCountsOption<Model>& model) {
    pybind11::gil_scoped_release released;
    std::shared_lock<ModelLock> reading(model.lock());
    return model.counts;
}

}  // namespace rankvane
