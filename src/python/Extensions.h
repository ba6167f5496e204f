#pragma once

// What rankvane_ext adds on the objects rankvane creates.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "index/Corpus.h"
#include "model/Base.h"

namespace rankvane {

// The threads batch calls and fits use: 0 for every usable core, n > 0 for n.
void set_num_threads(std::int64_t threads);
std::size_t get_num_threads();

// get_topk with the top-n strategy forced, for tests that compare each
// strategy with the exhaustive one: per query, (scores, indices), or None
// where the strategy does not apply.
pybind11::list topk_with_strategy(Base& model, const TokenBatch& queries, std::uint64_t n,
                                  const std::string& strategy);

}  // namespace rankvane
