#include "python/ModelFile.h"

#include <pybind11/eval.h>

#include <random>
#include <sstream>

namespace py = pybind11;

namespace rankvane {

namespace {

const char* const kRestrictedUnpickler = R"(
import pickle

class ModelFileUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError(
            "refusing to load global '%s.%s': rankvane files hold only plain "
            "dicts, lists, tuples, str, int and float" % (module, name))
)";

py::object restricted_unpickler_type() {
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(kRestrictedUnpickler, scope);
    return scope["ModelFileUnpickler"];
}

std::string temporary_path_for(const std::string& filepath) {
    std::random_device entropy;
    std::ostringstream name;
    name << filepath << ".tmp-" << std::hex << entropy() << entropy();
    return name.str();
}

// Re-raises an OSError of opening the temporary file as if opening the
// caller's own path had failed, so the message names the caller's path.
[[noreturn]] void raise_for_path(py::error_already_set& error, const std::string& filepath) {
    if (!error.matches(PyExc_OSError)) throw;
    py::object type = error.type();
    py::object value = error.value();
    py::object renamed = type(value.attr("errno"), value.attr("strerror"), py::str(filepath));
    PyErr_SetObject(type.ptr(), renamed.ptr());
    throw py::error_already_set();
}

void discard(const py::module_& os, py::object& file, const std::string& path) {
    // Keep the original exception: clean up with the error state saved.
    py::error_scope saved;
    try {
        if (file) file.attr("close")();
    } catch (py::error_already_set&) {
    }
    try {
        os.attr("remove")(path);
    } catch (py::error_already_set&) {
    }
}

}  // namespace

void write_pickled_dict(const std::string& filepath, const std::function<void(py::dict&)>& fill) {
    py::module_ pickle = py::module_::import("pickle");
    py::module_ builtins = py::module_::import("builtins");
    py::module_ os = py::module_::import("os");

    // A directory cannot be replaced by a file: let open report it as usual.
    if (os.attr("path").attr("isdir")(filepath).cast<bool>()) builtins.attr("open")(filepath, "wb");

    const std::string temporary = temporary_path_for(filepath);
    py::object file;
    try {
        file = builtins.attr("open")(temporary, "xb");
    } catch (py::error_already_set& error) {
        raise_for_path(error, filepath);
    }
    try {
        py::dict contents;
        fill(contents);
        pickle.attr("dump")(contents, file);
        file.attr("close")();
        os.attr("replace")(temporary, filepath);
    } catch (...) {
        discard(os, file, temporary);
        throw;
    }
}

py::dict read_pickled_dict(const std::string& filepath) {
    py::module_ builtins = py::module_::import("builtins");
    py::object file = builtins.attr("open")(filepath, "rb");
    py::object contents;
    try {
        contents = restricted_unpickler_type()(file).attr("load")();
        if (!PyDict_Check(contents.ptr())) contents = builtins.attr("dict")(contents);
    } catch (...) {
        py::error_scope saved;
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    file.attr("close")();
    return py::reinterpret_borrow<py::dict>(contents);
}

}  // namespace rankvane
