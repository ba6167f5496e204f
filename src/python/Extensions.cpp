#include "python/Extensions.h"

#include <pybind11/stl.h>

#include <stdexcept>

namespace py = pybind11;

namespace rankvane {

namespace {

TopNStrategy strategy_named(const std::string& name) {
    if (name == "automatic") return TopNStrategy::automatic;
    if (name == "exhaustive") return TopNStrategy::exhaustive;
    if (name == "rank_ordered") return TopNStrategy::rank_ordered;
    if (name == "bound_and_refine") return TopNStrategy::bound_and_refine;
    throw std::invalid_argument("Unknown top-n strategy '" + name +
                                "'; use 'automatic', 'exhaustive', 'rank_ordered' or 'bound_and_refine'.");
}

}  // namespace

py::list topk_with_strategy(Base& model, const TokenBatch& queries, std::uint64_t n, const std::string& strategy) {
    const TopNStrategy forced = strategy_named(strategy);
    std::vector<std::optional<TopOfQuery>> tops;
    {
        py::gil_scoped_release released;
        tops = model.get_topk_with(queries, n, forced);
    }
    py::list result;
    for (const auto& top : tops) result.append(top ? py::cast(*top) : py::none());
    return result;
}

}  // namespace rankvane
