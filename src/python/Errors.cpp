#include "python/Errors.h"

#include <pybind11/pybind11.h>

#include "model/Errors.h"

namespace rankvane {

void register_error_translation() {
    pybind11::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const UnknownTerm& unknown) {
            // KeyError(term), as a dict lookup raises it.
            PyErr_SetString(PyExc_KeyError, unknown.what());
        }
    });
}

}  // namespace rankvane
