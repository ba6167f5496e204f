#pragma once

// The allow= filter of rankvane_ext's top-n calls: read once into an owned
// mask of flags while the interpreter lock is held.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/BM25F.h"
#include "model/Base.h"
#include "python/Analysis.h"
#include "python/Annotated.h"

namespace rankvane {

struct AllowInput {
    pybind11::object source;
};

// numpy.asarray(allow) as flags: boolean, of shape (N,) or (queries, N);
// anything else raises ValueError. None allows every document.
std::optional<AllowMask> allow_mask(pybind11::handle allow, std::size_t queries);

TopK topk_allowed(Base& model, const QueriesInput& queries, std::uint64_t n, const AllowInput& allow);
std::vector<std::vector<std::string>> topk_docs_allowed(Base& model, const QueriesInput& queries,
                                                        const std::vector<std::string>& docs, std::uint64_t n,
                                                        const AllowInput& allow);
std::vector<std::vector<Record>> field_topk_docs_allowed(BM25F& model, const QueriesInput& queries,
                                                         const std::vector<Record>& docs, std::uint64_t n,
                                                         const AllowInput& allow);
std::pair<FloatArray, IndexArray> topk_arrays_allowed(Base& model, const QueriesInput& queries, std::uint64_t n,
                                                      const AllowInput& allow);

}  // namespace rankvane

namespace pybind11 {
namespace detail {

template <>
struct type_caster<rankvane::AllowInput> {
    PYBIND11_TYPE_CASTER(rankvane::AllowInput, const_name("numpy.typing.ArrayLike | None"));
    bool load(handle source, bool) {
        value.source = reinterpret_borrow<object>(source);
        return true;
    }
    static handle cast(const rankvane::AllowInput&, return_value_policy, handle) = delete;
};

}  // namespace detail
}  // namespace pybind11
