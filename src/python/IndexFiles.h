#pragma once

// save_index and load_index: the model writes and reads the arrays with the
// interpreter lock released; this side names the class and raises OSError
// for failing system calls.

#include <pybind11/pybind11.h>

#include <string>

#include "model/Base.h"
#include "python/Annotated.h"

namespace rankvane {

void save_index(Base& model, const std::string& filepath);
// A new model of the class the file names.
AnyModel load_index(const std::string& filepath, bool mmap);

}  // namespace rankvane
