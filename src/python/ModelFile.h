#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace rankvane {

// Pickles the dict that `fill` builds to `filepath` with the interpreter's
// pickle and open. The bytes go to a temporary file in the same directory,
// renamed over the target only once dump and close succeed, so a failed save
// never destroys an earlier file.
void write_pickled_dict(const std::string& filepath, const std::function<void(pybind11::dict&)>& fill);

// Unpickles `filepath` with an unpickler that refuses every global (model
// and corpus files hold only dicts, lists, tuples, str, int and float), turns
// the object into a dict and closes the file.
pybind11::dict read_pickled_dict(const std::string& filepath);

// Converts one value of a loaded dict, raising the binding's cast error
// ("Unable to cast Python instance of type ...") when it does not fit.
template <class T>
T read_key(const pybind11::dict& contents, const char* key) {
    pybind11::object value = contents[pybind11::str(key)];
    return value.cast<T>();
}

}  // namespace rankvane
