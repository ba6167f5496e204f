#include "python/Arrays.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace py = pybind11;

namespace rankvane {

std::pair<FloatArray, IndexArray> topk_arrays(Base& model, const TokenBatch& queries, std::uint64_t n,
                                              const AllowMask* allow) {
    TopK top;
    {
        py::gil_scoped_release released;
        top = model.get_topk_allowed(queries, n, allow);
    }
    const auto rows = static_cast<py::ssize_t>(top.scores.size());
    const auto columns = static_cast<py::ssize_t>(n);
    py::array_t<double> scores({rows, columns});
    py::array_t<std::int64_t> indices({rows, columns});
    double* score_out = scores.mutable_data();
    std::int64_t* index_out = indices.mutable_data();
    {
        py::gil_scoped_release released;
        for (std::size_t q = 0; q < top.scores.size(); ++q) {
            double* const scores_end = std::copy(top.scores[q].begin(), top.scores[q].end(), score_out + q * n);
            std::fill(scores_end, score_out + (q + 1) * n, std::numeric_limits<double>::quiet_NaN());
            std::int64_t* const indices_end = std::copy(top.indices[q].begin(), top.indices[q].end(), index_out + q * n);
            std::fill(indices_end, index_out + (q + 1) * n, std::int64_t{-1});
        }
    }
    return {std::move(scores), std::move(indices)};
}

namespace {

// Attempts at sizing the array before a concurrent refit that keeps changing
// N sends the call to the sparse batch, which sizes itself.
constexpr int kSizingAttempts = 3;

py::object scores_array_from_batch(Base& model, const TokenBatch& queries) {
    ScoreBatch batch;
    {
        py::gil_scoped_release released;
        batch = model.get_scores(queries);
    }
    const std::uint64_t doc_count = batch.doc_count;
    py::array_t<double> scores({static_cast<py::ssize_t>(batch.queries.size()), static_cast<py::ssize_t>(doc_count)});
    double* out = scores.mutable_data();
    {
        py::gil_scoped_release released;
        for (std::size_t q = 0; q < batch.queries.size(); ++q) {
            double* row = out + q * doc_count;
            std::fill(row, row + doc_count, batch.queries[q].untouched_score);
            for (const auto& [doc, score] : batch.queries[q].touched) row[doc] = score;
        }
    }
    return std::move(scores);
}

std::uint64_t current_doc_count(Base& model) {
    py::gil_scoped_release released;
    std::shared_lock<ModelLock> reading(model.lock());
    return model.get_doc_n();
}

}  // namespace

// The scores are written straight into the array, which must be allocated
// (with the interpreter lock) before the model is read (with its own lock):
// N is read first and checked again under the model lock.
FloatArray scores_array(Base& model, const TokenBatch& queries) {
    for (int attempt = 0; attempt < kSizingAttempts; ++attempt) {
        const std::uint64_t doc_count = current_doc_count(model);
        py::array_t<double> scores({static_cast<py::ssize_t>(queries.size()), static_cast<py::ssize_t>(doc_count)});
        double* out = scores.mutable_data();
        bool sized;
        {
            py::gil_scoped_release released;
            sized = model.get_scores_into(queries, doc_count, out);
        }
        if (sized) return std::move(scores);
    }
    return scores_array_from_batch(model, queries);
}

}  // namespace rankvane
