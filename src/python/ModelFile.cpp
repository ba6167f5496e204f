/*
 * Stores models and text corpora as pickled dicts and reads them back. Saving collects a record
 * under the model's shared lock, then converts and pickles it without that lock. Loading unpickles
 * first, converts each value into a typed slot, and stores the slots under the exclusive lock at
 * the end. The saved_to_python and read_value overloads pick the conversion by type and have to
 * stay in step, since one reads what the other wrote.
 */
#include "python/ModelFile.h"

#include <pybind11/eval.h>

#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <utility>

#include "python/Analysis.h"
#include "python/Casters.h"

namespace py = pybind11;

namespace rankvane {

namespace {

// pickle calls find_class for each class or function a stream names, so raising there leaves only
// values that pickle's opcodes build directly.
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
    // The import and class statements look up __import__ and __build_class__ in the scope's
    // builtins.
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(kRestrictedUnpickler, scope);
    return scope["ModelFileUnpickler"];
}

// For "m.pkl" this gives "m.pkl.tmp-" and two random numbers in hex. Extending the full path keeps
// the file in the target's directory, and so on one file system, which os.replace needs.
std::string temporary_path_for(const std::string& filepath) {
    std::random_device entropy;
    std::ostringstream name;
    name << filepath << ".tmp-" << std::hex << entropy() << entropy();
    return name.str();
}

// Re-raises an OSError of opening the temporary file as if opening the
// caller's own path had failed, so the message names the caller's path.
[[noreturn]] void raise_for_path(py::error_already_set& error, const std::string& filepath) {
    // A bare throw re-raises the exception being handled, so this function may only be called from
    // inside a catch block.
    if (!error.matches(PyExc_OSError)) throw;
    py::object type = error.type();
    py::object value = error.value();
    // Calling the type with three arguments rebuilds the usual message, such as
    // PermissionError(13, 'Permission denied', 'm.pkl').
    py::object renamed = type(value.attr("errno"), value.attr("strerror"), py::str(filepath));
    PyErr_SetObject(type.ptr(), renamed.ptr());
    throw py::error_already_set();
}

void discard(const py::module_& os, py::object& file, const std::string& path) {
    // Keep the original exception: clean up with the error state saved.
    py::error_scope saved;
    // Closing comes first because Windows refuses to remove an open file. It has a try of its own
    // so that a failing close still leads to the removal; closing a file twice does nothing.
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
        // Mode x fails if the name exists, so a clash cannot overwrite another save's temporary
        // file. The open sits outside the second try, because discard would otherwise delete a
        // file this call did not create.
        file = builtins.attr("open")(temporary, "xb");
    } catch (py::error_already_set& error) {
        raise_for_path(error, filepath);
    }
    try {
        py::dict contents;
        fill(contents);
        pickle.attr("dump")(contents, file);
        // Closing flushes the buffer, so a full disk may show up only here; it has to succeed
        // before the replace puts the file in place.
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
        // Anything else goes through dict(): a list of pairs such as [("a", 1)] becomes {"a": 1},
        // and a number raises TypeError.
        if (!PyDict_Check(contents.ptr())) contents = builtins.attr("dict")(contents);
    } catch (...) {
        // close runs Python code, so the error state is set aside, and a failure to close does not
        // hide the first exception.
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

namespace {

// bool has its own overload so that it is pickled as True or False, the only values read_value
// accepts for a bool slot.
py::object saved_to_python(bool value) { return py::bool_(value); }
py::object saved_to_python(double value) { return py::float_(value); }
py::object saved_to_python(std::uint64_t value) { return py::int_(value); }
py::object saved_to_python(std::uint32_t value) { return py::int_(value); }
template <class Element>
py::object saved_to_python(const std::vector<Element>& values) {
    return py::cast(values);
}
// Written as plain data, since the unpickler would refuse a class instance. The reference is
// dereferenced here, so it must not be null.
py::object saved_to_python(const AnalyzerRef& analyzer) { return file_dict_of(*analyzer); }
// Takes the types no overload above fits, and compiles only for those with a to_python overload.
template <class Copy>
py::object saved_to_python(const Copy& copy) {
    return to_python(copy);
}

// A term table in the file's order, raising the binding's cast error for
// anything but a dict of str to float.
void read_value(py::handle value, OrderedTermValues& table) {
    if (!PyDict_Check(value.ptr())) value.cast<TermTableInput>();
    for (auto item : py::reinterpret_borrow<py::dict>(value))
        table.emplace_back(item.first.cast<std::string>(), item.second.cast<double>());
}

// Column by column, so a large table never exists twice in dense form.
void read_value(py::handle value, OrderedColumns& columns) {
    if (!PyDict_Check(value.ptr())) value.cast<WeightsInput>();
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
        std::string term = item.first.cast<std::string>();
        const std::vector<double> weights = item.second.cast<std::vector<double>>();
        columns.emplace_back(std::move(term), compress_column(weights));
    }
}

// One document's counts, converted as the binding converts a dict of str to
// int, but kept in the dict's order; false where that conversion would fail.
bool read_document_counts(py::handle document, std::vector<std::pair<std::string, std::uint64_t>>& counts) {
    if (!PyDict_Check(document.ptr())) return false;
    for (auto item : py::reinterpret_borrow<py::dict>(document)) {
        py::detail::make_caster<std::string> term;
        py::detail::make_caster<std::uint64_t> count;
        // Loading through casters reports a mismatch as false where cast would throw. A count of 3
        // converts, while -1 and 2.5 do not.
        if (!term.load(item.first, true) || !count.load(item.second, true)) return false;
        counts.emplace_back(py::detail::cast_op<std::string&&>(std::move(term)),
                            py::detail::cast_op<std::uint64_t>(count));
    }
    return true;
}

// On false, counts may be partly filled, so callers have to clear it before trying another way.
bool read_ordered_counts(py::handle value, OrderedCounts& counts) {
    // str and bytes also pass PySequence_Check, so they are ruled out by type.
    if (!PySequence_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyUnicode_Check(value.ptr())) return false;
    for (auto document : py::reinterpret_borrow<py::sequence>(value)) {
        counts.emplace_back();
        if (!read_document_counts(document, counts.back())) return false;
    }
    return true;
}

// Counts per document in the file's order; anything else raises the binding's
// own cast error for the whole value.
void read_value(py::handle value, OrderedCounts& counts) {
    if (read_ordered_counts(value, counts)) return;
    // Drops what the failed attempt left behind. The cast then raises, or supplies the documents
    // in its own type's order.
    counts.clear();
    for (auto& document : value.cast<CountsInput>()) counts.emplace_back(document.begin(), document.end());
}

void read_value(py::handle value, OrderedCountsPerField& fields) {
    // Holds the outcome of the loop as well: the first field that fails turns it false and ends
    // the loop, while an empty sequence leaves it true and yields no fields.
    bool ordered = PySequence_Check(value.ptr()) && !PyBytes_Check(value.ptr()) && !PyUnicode_Check(value.ptr());
    if (ordered) {
        for (auto field : py::reinterpret_borrow<py::sequence>(value)) {
            fields.emplace_back();
            if (!(ordered = read_ordered_counts(field, fields.back()))) break;
        }
    }
    if (ordered) return;
    fields.clear();
    for (auto& field : value.cast<CountsPerField>()) {
        fields.emplace_back();
        for (auto& document : field) fields.back().emplace_back(document.begin(), document.end());
    }
}

// Only True or False: the binding's bool conversion would take any truthy value.
void read_value(py::handle value, bool& target) {
    if (!PyBool_Check(value.ptr())) throw py::cast_error("expected True or False, not " + std::string(py::str(py::type::of(value))));
    target = value.ptr() == Py_True;
}

void read_value(py::handle value, AnalyzerRef& target) { target = analyzer_from_dict(value); }

// Used for slot types without an overload of their own; at an equal match the plain functions
// above win over this template.
template <class Value>
void read_value(py::handle value, Value& target) {
    target = value.cast<Value>();
}

void read_key(const py::dict& contents, FileKey& key) {
    // The slot keeps its initial value, and load_model still stores it, because the key counts as
    // read.
    if (key.optional && !contents.contains(py::str(key.name))) return;
    // A required key that is absent raises KeyError here.
    py::object value = contents[py::str(key.name)];
    try {
        // The alternative the slot already holds selects the overload, so the model's key list,
        // not the file, decides each type.
        std::visit([&](auto& target) { read_value(value, target); }, key.value);
    } catch (const py::cast_error& error) {
        throw py::cast_error(std::string(error.what()) + " (key '" + key.name + "' of the model file)");
    }
}

}  // namespace

void save_model(Base& model, const std::string& filepath) {
    std::optional<ModelRecord> record;
    {
        py::gil_scoped_release released;
        std::shared_lock<ModelLock> reading(model.lock());
        record = model.save_record();
    }
    // Without a record, no file is created and an existing one stays as it is.
    if (!record) return;
    write_pickled_dict(filepath, [&](py::dict& contents) {
        for (const auto& [key, value] : *record) contents[py::str(key)] = std::visit([](const auto& member) { return saved_to_python(member); }, value);
    });
}

void load_model(Base& model, const std::string& filepath, bool restores_counts) {
    std::vector<FileKey> keys = model.file_keys();
    // Returns before the path is opened, so for such a model even a missing file raises nothing.
    if (keys.empty()) return;
    if (restores_counts) {
        FileKey counts = file_key<bool>("counts", [&model](bool value) { model.counts = value; });
        counts.optional = true;
        keys.push_back(std::move(counts));
        // Absent: the file was saved without an analyzer, and the model has none.
        FileKey analyzer = file_key<AnalyzerRef>("analyzer", [&model](AnalyzerRef value) { model.analyzer = std::move(value); });
        analyzer.optional = true;
        keys.push_back(std::move(analyzer));
    }
    // A file that cannot be opened or unpickled raises here, before the model has changed.
    const py::dict contents = read_pickled_dict(filepath);
    std::size_t read = 0;
    std::exception_ptr failure;
    try {
        // read counts the keys converted in full: if the third of five fails, it stays at 2 and
        // only the first two are stored below.
        for (; read < keys.size(); ++read) read_key(contents, keys[read]);
    } catch (...) {
        // Held back so that the store still runs, and rethrown only once the interpreter lock is
        // held again, as it may carry a Python error.
        failure = std::current_exception();
    }
    {
        py::gil_scoped_release released;
        std::unique_lock<ModelLock> writing(model.lock());
        for (std::size_t k = 0; k < read; ++k) keys[k].store(std::move(keys[k].value));
    }
    if (failure) std::rethrow_exception(failure);
}

void save_corpus(Base&, const std::string& filepath, const std::vector<std::string>& corpus) {
    write_pickled_dict(filepath, [&](py::dict& contents) {
        py::list texts(corpus.size());
        // A list made with a size starts with empty slots, so each index has to be filled before
        // the list is used.
        for (std::size_t i = 0; i < corpus.size(); ++i) texts[i] = term_to_python(corpus[i]);
        contents["corpus"] = std::move(texts);
    });
}

// The model parameter is unused, so no model lock is taken. A file without the "corpus" key raises
// KeyError.
py::list load_corpus(Base&, const std::string& filepath) {
    py::dict contents = read_pickled_dict(filepath);
    py::object texts = contents[py::str("corpus")];
    // The list held in the file is returned itself; other iterables as a new list.
    if (!PyList_Check(texts.ptr())) texts = py::module_::import("builtins").attr("list")(texts);
    return py::reinterpret_borrow<py::list>(texts);
}

}  // namespace rankvane
