/*
 * Runs top-n queries in which a caller's mask decides which documents may appear. Each entry point
 * first turns the queries into a token batch, because the mask's row check needs their number, and
 * then converts the mask. Both end up as owned locals, so the model can work on them without the
 * interpreter lock.
 */
#include "python/Filters.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>

#include "python/Arrays.h"

namespace py = pybind11;

namespace rankvane {

// With 3 queries, shape (5,) gives one row of 5 flags shared by every query, shape (3, 5) gives 3
// rows and 15 flags, and shape (2, 5) raises.
std::optional<AllowMask> allow_mask(py::handle allow, std::size_t queries) {
    if (allow.is_none()) return std::nullopt;
    const py::module_ numpy = py::module_::import("numpy");
    // Plain lists of bools work too, but an empty list becomes a float64 array and fails the dtype
    // check below.
    const py::array flags = numpy.attr("asarray")(allow);
    const std::string shape = py::repr(flags.attr("shape")).cast<std::string>();
    if (flags.dtype().kind() != 'b')
        throw std::invalid_argument("Parameter 'allow' must be boolean, not of dtype " +
                                    py::str(flags.dtype()).cast<std::string>() + "; pass a mask such as ids >= 10.");
    // The ndim tests come first, so shape(0) is read only for two dimensions and a 0-d array gets
    // this message.
    if (flags.ndim() != 1 && (flags.ndim() != 2 || static_cast<std::size_t>(flags.shape(0)) != queries))
        throw std::invalid_argument("Parameter 'allow' has shape " + shape + "; it takes (N,) for every query or (" +
                                    std::to_string(queries) + ", N), one row per query.");
    AllowMask mask;
    mask.rows = flags.ndim() == 1 ? 1 : queries;
    mask.doc_count = static_cast<std::uint64_t>(flags.shape(flags.ndim() - 1));
    // One byte a flag, 0 or 1, in row order.
    const py::array contiguous = numpy.attr("ascontiguousarray")(flags);
    // Contiguous rows put the flag of query q and document d at q * N + d; a strided or
    // Fortran-ordered array would be copied wrongly without the step above.
    mask.flags.resize(static_cast<std::size_t>(contiguous.size()));
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!mask.flags.empty()) std::memcpy(mask.flags.data(), contiguous.data(), mask.flags.size());
    return mask;
}

namespace {

const AllowMask* pointer_to(const std::optional<AllowMask>& mask) { return mask ? &*mask : nullptr; }

}  // namespace

TopK topk_allowed(Base& model, const QueriesInput& queries, std::uint64_t n, const AllowInput& allow) {
    const TokenBatch batch = query_batch(model, queries.source);
    const std::optional<AllowMask> mask = allow_mask(allow.source, batch.size());
    // Declared last, so the interpreter lock is back, on exceptions too, before the result is
    // converted.
    py::gil_scoped_release released;
    return model.get_topk_allowed(batch, n, pointer_to(mask));
}

std::vector<std::vector<std::string>> topk_docs_allowed(Base& model, const QueriesInput& queries,
                                                        const std::vector<std::string>& docs, std::uint64_t n,
                                                        const AllowInput& allow) {
    const TokenBatch batch = query_batch(model, queries.source);
    const std::optional<AllowMask> mask = allow_mask(allow.source, batch.size());
    py::gil_scoped_release released;
    return model.get_topk_docs_allowed(batch, docs, n, pointer_to(mask));
}

std::vector<std::vector<Record>> field_topk_docs_allowed(BM25F& model, const QueriesInput& queries,
                                                         const std::vector<Record>& docs, std::uint64_t n,
                                                         const AllowInput& allow) {
    const TokenBatch batch = query_batch(model, queries.source);
    const std::optional<AllowMask> mask = allow_mask(allow.source, batch.size());
    py::gil_scoped_release released;
    return model.get_topk_docs_allowed(batch, docs, n, pointer_to(mask));
}

std::pair<FloatArray, IndexArray> topk_arrays_allowed(Base& model, const QueriesInput& queries, std::uint64_t n,
                                                      const AllowInput& allow) {
    const TokenBatch batch = query_batch(model, queries.source);
    const std::optional<AllowMask> mask = allow_mask(allow.source, batch.size());
    // Unlike its siblings, calls on with the interpreter lock still held.
    return topk_arrays(model, batch, n, pointer_to(mask));
}

}  // namespace rankvane
