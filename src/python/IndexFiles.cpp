/*
 * Saves a model to an index file and rebuilds one from it. Saving stores the class name as
 * metadata beside what the model writes itself; loading checks that name, creates the matching
 * rankvane_ext object with the options the metadata calls for, and then lets it read its data.
 * File work runs without the interpreter lock, while creating objects and raising Python errors
 * need it.
 */
#include "python/IndexFiles.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25F.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/TfIdf.h"
#include "python/Analysis.h"

namespace py = pybind11;

namespace rankvane {

namespace {

// The rankvane class a model is an instance of (Python subclasses are
// instances of their rankvane base).
const char* class_name_of(const Base& model) {
    // The first match wins and dynamic_cast accepts derived classes, so a class deriving from
    // another one listed here must be tested before it.
    if (dynamic_cast<const TFIDF*>(&model)) return "TFIDF";
    if (dynamic_cast<const BM25*>(&model)) return "BM25";
    if (dynamic_cast<const BM11*>(&model)) return "BM11";
    if (dynamic_cast<const BM15*>(&model)) return "BM15";
    if (dynamic_cast<const BM25L*>(&model)) return "BM25L";
    if (dynamic_cast<const BM25Plus*>(&model)) return "BM25Plus";
    if (dynamic_cast<const BM25T*>(&model)) return "BM25T";
    if (dynamic_cast<const BM25F*>(&model)) return "BM25F";
    return "Base";
}

bool is_model_class(const std::string& name) {
    // Must list every name class_name_of can return, or a file that was saved could not be loaded.
    for (const char* known : {"Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"})
        if (name == known) return true;
    return false;
}

// OSError of the subclass errno selects (FileNotFoundError, ...), naming the path.
[[noreturn]] void raise_os_error(const std::system_error& error, const std::string& filepath) {
    // The call below builds the exception from the C errno, which later calls may have changed, so
    // it is set again from the caught code.
    errno = error.code().value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(filepath).ptr());
    throw py::error_already_set();
}

}  // namespace

void save_index(Base& model, const std::string& filepath) {
    try {
        // Inside the try, so that unwinding drops the model lock and takes the interpreter lock
        // back before the handler raises a Python error.
        py::gil_scoped_release released;
        std::shared_lock<ModelLock> reading(model.lock());
        IndexFileWriter file;
        file.set_metadata("class", class_name_of(model));
        model.save_index(file);
        file.write(filepath);
    } catch (const std::system_error& error) {
        raise_os_error(error, filepath);
    }
}

AnyModel load_index(const std::string& filepath, bool mmap) {
    std::optional<IndexFileReader> file;
    try {
        py::gil_scoped_release released;
        file = mmap ? IndexFileReader::map(filepath) : IndexFileReader::open(filepath, true);
    } catch (const std::system_error& error) {
        raise_os_error(error, filepath);
    }
    const std::string& name = file->metadata("class");
    if (!is_model_class(name)) throw std::invalid_argument("Index file: class '" + name + "' is no rankvane model class.");
    // Every model comes back as the rankvane_ext class, a subclass of the
    // rankvane one, so that it can take options and updates.
    const bool counts = file->has_metadata("counts");
    const bool analyzed = file->has_metadata("analyzer");
    if (analyzed && name == "Base") throw std::invalid_argument("Index file: a Base model holds no analyzer.");
    py::dict options;
    // The presence of the key alone switches counts on; its value is not read.
    if (counts) options["counts"] = true;
    if (analyzed)
        options["analyzer"] = analyzer_from_json(
            file->metadata("analyzer"), file->has_metadata("analyzer_versions") ? file->metadata("analyzer_versions") : "");
    py::object model = py::module_::import("rankvane_ext").attr(name.c_str())(**options);
    // Refers to the C++ object that model owns, so model has to stay alive throughout the load.
    Base& core = model.cast<Base&>();
    {
        py::gil_scoped_release released;
        std::unique_lock<ModelLock> writing(core.lock());
        // If this throws, the half-filled model is dropped and the caller never receives it.
        core.load_index(*file);
    }
    return model;
}

}  // namespace rankvane
