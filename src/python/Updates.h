#pragma once

// add_documents and delete_documents of the rankvane_ext classes: documents
// are read with the model's analyzer and indices checked for their type while
// the interpreter lock is held; the update runs with the model lock alone.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "model/BM25F.h"
#include "model/Base.h"
#include "python/Analysis.h"

namespace rankvane {

// Document indices first <= i < end, as a Python range.
struct IndexRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

IndexRange add_documents(Base& model, const CorpusInput& corpus);
IndexRange add_field_documents(BM25F& model, const FieldCorpusInput& corpus);
void delete_documents(Base& model, const pybind11::typing::Iterable<pybind11::int_>& indices);

}  // namespace rankvane

namespace pybind11 {
namespace detail {

template <>
struct type_caster<rankvane::IndexRange> {
    PYBIND11_TYPE_CASTER(rankvane::IndexRange, const_name("range"));
    bool load(handle, bool) { return false; }
    static handle cast(const rankvane::IndexRange& range, return_value_policy, handle) {
        return module_::import("builtins").attr("range")(range.first, range.end).release();
    }
};

}  // namespace detail
}  // namespace pybind11
