#pragma once

#include "query/DenseExhaustive.h"
#include "query/Exhaustive.h"

namespace rankvane {

// The memory one query works in, each part sized by the document count and
// kept from query to query: the sparse evaluator's slots (also the partial
// sums of bound-and-refine) and the dense accumulator.
struct QueryScratch {
    SparseEvaluator sparse;
    DenseAccumulator dense;
};

}  // namespace rankvane
