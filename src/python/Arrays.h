#pragma once

// Results as numpy arrays: the values of get_topk and get_scores, bit for bit,
// without a Python object per number. numpy is imported on the first call.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

#include "index/Corpus.h"
#include "model/Base.h"
#include "python/Annotated.h"

namespace rankvane {

// (scores, indices): float64 and int64 arrays of shape (queries, n); with
// `allow`, rows with fewer allowed documents end in score NaN, index -1.
std::pair<FloatArray, IndexArray> topk_arrays(Base& model, const TokenBatch& queries, std::uint64_t n,
                                              const AllowMask* allow = nullptr);
// float64 array of shape (queries, N).
FloatArray scores_array(Base& model, const TokenBatch& queries);

}  // namespace rankvane
