// The companion module: features beyond rankvane's own surface, working on
// the objects rankvane creates (both modules share one core and one registry
// of classes).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "model/Base.h"
#include "python/Casters.h"
#include "python/Extensions.h"
#include "python/Locking.h"

namespace py = pybind11;
using namespace rankvane;

PYBIND11_MODULE(rankvane_ext, m) {
    m.doc() = "Companion functions for rankvane models.";
    // The classes this module works on are registered by rankvane.
    py::module_::import("rankvane");

    m.def("memory_usage", reading(&Base::memory_usage),
          "The bytes a model's tables and indexes hold, counted from its containers.", py::arg("model"));
    m.def("_topk_with_strategy", topk_with_strategy,
          "get_topk with the top-n strategy forced ('automatic', 'exhaustive', 'rank_ordered' or "
          "'bound_and_refine'): per query (scores, indices), or None where the strategy does not apply. For tests.",
          py::arg("model"), py::arg("queries"), py::arg("n"), py::arg("strategy"));
}
