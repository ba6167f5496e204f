/*
 * Lets pybind11 pass token lists into bound functions and hand copied model data back without
 * wrapper code at each binding. The type_caster specialisations for input delegate to a load
 * function and delete cast; those for output inherit copy_caster, which refuses to load and
 * returns what a to_python overload builds. Code that binds these types has to include this
 * header, or pybind11 falls back to its generic caster.
 */
#pragma once

// Conversions between Python values and the core's plain data. Token lists
// are read once, at the edge, into owned batches and counted corpora; copies
// of the model's members are written straight into new Python objects.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string_view>
#include <vector>

#include "index/Corpus.h"
#include "model/Base.h"
#include "model/ModelRecord.h"
#include "query/Exhaustive.h"

namespace rankvane {

// The casters return this bool from load, where false makes pybind11 try the next overload and
// raise TypeError when none fits.
bool load_token_batch(pybind11::handle source, TokenBatch& batch);
bool load_counted_corpus(pybind11::handle source, CountedCorpus& corpus);

pybind11::str term_to_python(std::string_view term);
pybind11::list weights_to_python(const std::vector<double>& values);
pybind11::dict to_python(const TermValuesCopy& copy);
pybind11::list to_python(const FieldTermValuesCopy& copy);
pybind11::list to_python(const FreqCopy& copy);
pybind11::list to_python(const FieldFreqCopy& copy);
pybind11::dict to_python(const WeightTableCopy& copy);
pybind11::list to_python(const ScoreBatch& scores);
pybind11::tuple to_python(const TopK& top);

}  // namespace rankvane

namespace pybind11 {
namespace detail {

template <>
struct type_caster<rankvane::TokenBatch> {
    PYBIND11_TYPE_CASTER(rankvane::TokenBatch, const_name("list[list[str]]"));
    // The convert flag is ignored, so the strict first pass of overload resolution converts just
    // as the second does.
    bool load(handle source, bool) { return rankvane::load_token_batch(source, value); }
    // Deleted, so binding a function that returns a batch fails to compile.
    static handle cast(const rankvane::TokenBatch&, return_value_policy, handle) = delete;
};

template <>
struct type_caster<rankvane::CountedCorpus> {
    PYBIND11_TYPE_CASTER(rankvane::CountedCorpus, const_name("list[list[str]]"));
    bool load(handle source, bool) { return rankvane::load_counted_corpus(source, value); }
    static handle cast(const rankvane::CountedCorpus&, return_value_policy, handle) = delete;
};

// Copies only ever travel from the model to Python.
template <class Copy>
struct copy_caster {
    PYBIND11_TYPE_CASTER(Copy, const_name("object"));
    bool load(handle, bool) { return false; }
    // pybind11 expects cast to return a new reference; release() gives it up without decrementing,
    // where the temporary's destructor would otherwise free the object.
    static handle cast(const Copy& copy, return_value_policy, handle) { return rankvane::to_python(copy).release(); }
};

template <>
struct type_caster<rankvane::ScoreBatch> : copy_caster<rankvane::ScoreBatch> {
    // Hides the "object" name set in copy_caster, so that generated signatures show the real
    // shape.
    static constexpr auto name = const_name("list[list[float]]");
};
template <>
struct type_caster<rankvane::TopK> : copy_caster<rankvane::TopK> {
    static constexpr auto name = const_name("tuple[list[list[float]], list[list[int]]]");
};
template <>
struct type_caster<rankvane::TermValuesCopy> : copy_caster<rankvane::TermValuesCopy> {
    static constexpr auto name = const_name("dict[str, float]");
};
template <>
struct type_caster<rankvane::FreqCopy> : copy_caster<rankvane::FreqCopy> {
    static constexpr auto name = const_name("list[dict[str, int]]");
};
template <>
struct type_caster<rankvane::FieldFreqCopy> : copy_caster<rankvane::FieldFreqCopy> {
    static constexpr auto name = const_name("list[list[dict[str, int]]]");
};
template <>
struct type_caster<rankvane::WeightTableCopy> : copy_caster<rankvane::WeightTableCopy> {
    static constexpr auto name = const_name("dict[str, list[float]]");
};

}  // namespace detail
}  // namespace pybind11
