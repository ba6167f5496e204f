#pragma once

// Conversions between Python values and the model's compact containers.
// Token lists are read straight from the Python objects (no std::string per
// token); tables are written straight into new Python objects.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "index/FreqStore.h"
#include "query/Exhaustive.h"
#include "index/TermValues.h"
#include "index/Vocabulary.h"
#include "index/WeightTable.h"

namespace rankvane {

// Reads a token that passed validation: str as its UTF-8 bytes (cached in the
// str object), bytes and bytearray as they are.
std::string_view token_bytes(PyObject* token);

// A corpus or a query batch: the validated Python token lists themselves, so
// a corpus costs no copy of its tokens, only a view at a time.
struct TokenBatch {
    std::vector<pybind11::object> documents;  // each a list or tuple of tokens
    std::uint64_t token_count = 0;

    std::size_t size() const { return documents.size(); }
    std::uint64_t length(std::size_t doc) const {
        return static_cast<std::uint64_t>(PySequence_Fast_GET_SIZE(documents[doc].ptr()));
    }
    template <class Visit>
    void for_each_token(std::size_t doc, Visit visit) const {
        PyObject* document = documents[doc].ptr();
        PyObject** tokens = PySequence_Fast_ITEMS(document);
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(document);
        for (Py_ssize_t t = 0; t < count; ++t) visit(token_bytes(tokens[t]));
    }
};

// Read-only views that convert a member into a fresh Python value.
struct TermValuesView {
    const TermValues* table = nullptr;
    const Vocabulary* vocabulary = nullptr;
};
struct FreqView {
    const FreqStore* freq = nullptr;
    const Vocabulary* vocabulary = nullptr;
};
struct FieldFreqView {
    const std::vector<FreqStore>* fields = nullptr;
    const Vocabulary* vocabulary = nullptr;
};
struct WeightTableView {
    const WeightTable* table = nullptr;
    const Vocabulary* vocabulary = nullptr;
};

bool load_token_batch(pybind11::handle source, TokenBatch& batch);

pybind11::str term_to_python(std::string_view term);
pybind11::dict to_python(const TermValuesView& view);
pybind11::list to_python(const FreqView& view);
pybind11::list to_python(const FieldFreqView& view);
pybind11::dict to_python(const WeightTableView& view);
pybind11::list weights_to_python(const std::vector<double>& values);
pybind11::list to_python(const ScoreBatch& scores);

}  // namespace rankvane

namespace pybind11 {
namespace detail {

template <>
struct type_caster<rankvane::TokenBatch> {
    PYBIND11_TYPE_CASTER(rankvane::TokenBatch, const_name("list[list[str]]"));
    bool load(handle source, bool) { return rankvane::load_token_batch(source, value); }
    static handle cast(const rankvane::TokenBatch&, return_value_policy, handle) = delete;
};

// Views only ever travel from the model to Python.
template <class View>
struct view_caster {
    PYBIND11_TYPE_CASTER(View, const_name("object"));
    bool load(handle, bool) { return false; }
    static handle cast(const View& view, return_value_policy, handle) {
        return rankvane::to_python(view).release();
    }
};

template <>
struct type_caster<rankvane::ScoreBatch> : view_caster<rankvane::ScoreBatch> {
    static constexpr auto name = const_name("list[list[float]]");
};
template <>
struct type_caster<rankvane::TermValuesView> : view_caster<rankvane::TermValuesView> {
    static constexpr auto name = const_name("dict[str, float]");
};
template <>
struct type_caster<rankvane::FreqView> : view_caster<rankvane::FreqView> {
    static constexpr auto name = const_name("list[dict[str, int]]");
};
template <>
struct type_caster<rankvane::FieldFreqView> : view_caster<rankvane::FieldFreqView> {
    static constexpr auto name = const_name("list[list[dict[str, int]]]");
};
template <>
struct type_caster<rankvane::WeightTableView> : view_caster<rankvane::WeightTableView> {
    static constexpr auto name = const_name("dict[str, list[float]]");
};

}  // namespace detail
}  // namespace pybind11
