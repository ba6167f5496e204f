#include "python/Extensions.h"

#include <pybind11/stl.h>

#include <stdexcept>

#include "index/Parallel.h"

namespace py = pybind11;

namespace rankvane {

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

}  // namespace rankvane
