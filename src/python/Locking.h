#pragma once

// Calls into a model with the interpreter lock released. The model lock is
// taken only once the interpreter lock is released, and released before the
// interpreter lock is taken back: a thread never waits for one while holding
// the other, so a writer and a reader cannot deadlock. Arguments arrive
// already converted into owned data; results are converted after return.

#include <pybind11/pybind11.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "model/ModelLock.h"

namespace rankvane {

// A member that changes the model: the model lock alone.
template <class Model, class Result, class... Args>
auto changing(Result (Model::*member)(Args...)) {
    return [member](Model& model, Args... args) -> Result {
        pybind11::gil_scoped_release released;
        std::unique_lock<ModelLock> writing(model.lock());
        return (model.*member)(std::forward<Args>(args)...);
    };
}

// A member that only reads: the model lock, shared.
template <class Model, class Result, class... Args>
auto reading(Result (Model::*member)(Args...) const) {
    return [member](Model& model, Args... args) -> Result {
        pybind11::gil_scoped_release released;
        std::shared_lock<ModelLock> shared(model.lock());
        return (model.*member)(std::forward<Args>(args)...);
    };
}

// A query, which takes the model lock itself.
template <class Model, class Result, class... Args>
auto querying(Result (Model::*member)(Args...)) {
    return [member](Model& model, Args... args) -> Result {
        pybind11::gil_scoped_release released;
        return (model.*member)(std::forward<Args>(args)...);
    };
}

// A plain data member as a read/write attribute.
template <class Model, class Value>
auto member_reader(Value Model::*member) {
    return [member](Model& model) -> Value {
        pybind11::gil_scoped_release released;
        std::shared_lock<ModelLock> shared(model.lock());
        return model.*member;
    };
}
template <class Model, class Value>
auto member_writer(Value Model::*member) {
    return [member](Model& model, Value value) {
        pybind11::gil_scoped_release released;
        std::unique_lock<ModelLock> writing(model.lock());
        model.*member = std::move(value);
    };
}

}  // namespace rankvane
