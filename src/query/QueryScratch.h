#pragma once

#include "query/DenseExhaustive.h"
#include "query/Exhaustive.h"
#include "query/QueryPlan.h"

namespace rankvane {

// The memory one query works in, each part sized by the document count and
// kept from query to query: the sparse evaluator's slots (also the partial
// sums of bound-and-refine), the dense accumulator, and the plan, whose
// vectors would otherwise be allocated again for every query.
struct QueryScratch {
    SparseEvaluator sparse;
    DenseAccumulator dense;
    QueryPlan plan;
};

}  // namespace rankvane
