#pragma once

// Python results that signatures, and so the type stubs, name more precisely
// than `object`: editors and type checkers then know what a call returns.

#include <pybind11/pybind11.h>

#include <utility>

namespace rankvane {

template <int Kind>
struct AnnotatedObject : pybind11::object {
    AnnotatedObject() = default;
    AnnotatedObject(pybind11::object value) : pybind11::object(std::move(value)) {}
};

using FloatArray = AnnotatedObject<0>;  // a float64 numpy array
using IndexArray = AnnotatedObject<1>;  // an int64 numpy array
using AnyModel = AnnotatedObject<2>;    // a model of one of the nine classes

}  // namespace rankvane

namespace pybind11 {
namespace detail {

template <>
struct handle_type_name<rankvane::FloatArray> {
    static constexpr auto name = const_name("numpy.typing.NDArray[numpy.float64]");
};
template <>
struct handle_type_name<rankvane::IndexArray> {
    static constexpr auto name = const_name("numpy.typing.NDArray[numpy.int64]");
};
template <>
struct handle_type_name<rankvane::AnyModel> {
    static constexpr auto name =
        const_name("rankvane.Base | rankvane.TFIDF | rankvane.BM25 | rankvane.BM11 | rankvane.BM15 | rankvane.BM25L | "
                   "rankvane.BM25Plus | rankvane.BM25T | rankvane.BM25F");
};

}  // namespace detail
}  // namespace pybind11
