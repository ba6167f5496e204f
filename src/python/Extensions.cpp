#include "python/Extensions.h"

#include <pybind11/stl.h>

#include <stdexcept>

#include "index/Parallel.h"
#include "python/Filters.h"

namespace py = pybind11;

namespace rankvane {

namespace {

TopNStrategy strategy_named(const std::string& name) {
    if (name == "automatic") return TopNStrategy::automatic;
    if (name == "exhaustive") return TopNStrategy::exhaustive;
    if (name == "rank_ordered") return TopNStrategy::rank_ordered;
    if (name == "bound_and_refine") return TopNStrategy::bound_and_refine;
    if (name == "block_max") return TopNStrategy::block_max;
    throw std::invalid_argument("Unknown top-n strategy '" + name +
                                "'; use 'automatic', 'exhaustive', 'rank_ordered', 'bound_and_refine' or 'block_max'.");
}

}  // namespace

void set_num_threads(const py::int_& threads) {
    // Read with overflow reported, so that 10**30 is refused as a value, not as a type.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
    if (overflow != 0 || value < 0 || value > static_cast<long long>(kMaxThreads))
        throw std::invalid_argument("set_num_threads takes 0 (every core this process may use) or a count from 1 to " +
                                    std::to_string(kMaxThreads) + ", not " + py::repr(threads).cast<std::string>() +
                                    ".");
    set_thread_count(static_cast<std::size_t>(value));
}

std::size_t get_num_threads() { return thread_count(); }

py::list topk_with_strategy(Base& model, const TokenBatch& queries, std::uint64_t n, const std::string& strategy,
                            const py::object& allow) {
    const TopNStrategy forced = strategy_named(strategy);
    const std::optional<AllowMask> mask = allow_mask(allow, queries.size());
    std::vector<std::optional<TopOfQuery>> tops;
    {
        py::gil_scoped_release released;
        tops = model.get_topk_with(queries, n, forced, mask ? &*mask : nullptr);
    }
    py::list result;
    for (const auto& top : tops) result.append(top ? py::cast(*top) : py::none());
    return result;
}

}  // namespace rankvane
