#include "python/Casters.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "index/SystemLimits.h"

namespace py = pybind11;

namespace rankvane {

namespace {

// Strings follow the usual rules: str as its UTF-8 bytes (lone surrogates
// refused), bytes and bytearray as they are.
bool load_token(PyObject* item, std::string_view& token) {
    if (PyUnicode_Check(item)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(item, &size);
        if (data == nullptr) {
            PyErr_Clear();
            return false;
        }
        token = std::string_view(data, static_cast<std::size_t>(size));
        return true;
    }
    if (PyBytes_Check(item)) {
        token = std::string_view(PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
        return true;
    }
    if (PyByteArray_Check(item)) {
        token = std::string_view(PyByteArray_AS_STRING(item), static_cast<std::size_t>(PyByteArray_GET_SIZE(item)));
        return true;
    }
    return false;
}

// Any sequence but str and bytes counts as a list.
bool is_list_like(PyObject* object) {
    return PySequence_Check(object) && !PyUnicode_Check(object) && !PyBytes_Check(object);
}

// A list or tuple as it is, any other sequence copied into a new list.
py::object fast_sequence(PyObject* object) {
    PyObject* fast = PySequence_Fast(object, "");
    if (fast == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(fast);
}

}  // namespace

namespace {

// Reads one token list into `sink` (add_token per token, then
// end_document); false when the value is not such a list.
template <class Sink>
bool read_token_list(py::handle source, Sink& sink) {
    if (!is_list_like(source.ptr())) return false;
    py::object doc = fast_sequence(source.ptr());
    if (!doc) return false;
    const Py_ssize_t token_count = PySequence_Fast_GET_SIZE(doc.ptr());
    PyObject** tokens = PySequence_Fast_ITEMS(doc.ptr());
    std::string_view token;
    for (Py_ssize_t t = 0; t < token_count; ++t) {
        if (!load_token(tokens[t], token)) return false;
        sink.add_token(token);
    }
    sink.end_document();
    return true;
}

// The same for a list of token lists.
template <class Sink>
bool read_token_lists(py::handle source, Sink& sink) {
    if (!is_list_like(source.ptr())) return false;
    py::object outer = fast_sequence(source.ptr());
    if (!outer) return false;
    const Py_ssize_t doc_count = PySequence_Fast_GET_SIZE(outer.ptr());
    PyObject** docs = PySequence_Fast_ITEMS(outer.ptr());
    for (Py_ssize_t d = 0; d < doc_count; ++d) {
        if (!read_token_list(docs[d], sink)) return false;
    }
    return true;
}

}  // namespace

bool load_token_batch(py::handle source, TokenBatch& batch) {
    TokenBatch loaded;
    if (!read_token_lists(source, loaded)) return false;
    batch = std::move(loaded);
    return true;
}

// Token bytes are copied a slice at a time under the interpreter lock and
// counted without it, so other Python threads run through most of a fit
// while a corpus is never held twice. The outer list is frozen into a tuple
// first: another thread may change it while the lock is away.
bool load_counted_corpus(py::handle source, CountedCorpus& corpus) {
    constexpr std::size_t kSliceTokens = 1 << 18;
    if (!is_list_like(source.ptr())) return false;
    PyObject* frozen = PySequence_Tuple(source.ptr());
    if (frozen == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::tuple docs = py::reinterpret_steal<py::tuple>(frozen);
    CorpusCounter counter;
    TokenBatch slice;
    auto count_slice = [&] {
        py::gil_scoped_release unlocked;
        counter.add_documents(slice);
        slice.clear();
    };
    for (py::handle doc : docs) {
        if (!read_token_list(doc, slice)) return false;
        if (slice.token_count() >= kSliceTokens) count_slice();
    }
    count_slice();
    corpus = counter.finish();
    return true;
}

py::str term_to_python(std::string_view term) {
    PyObject* text = PyUnicode_DecodeUTF8(term.data(), static_cast<Py_ssize_t>(term.size()), "strict");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

namespace {

// Result lists hold floats and ints only, so they cannot make a cycle. Built
// with the collector running, a batch's thousands of lists would start
// several collections, and the older ones walk everything the process
// holds (typically the corpus, as token lists). The interpreter lock is held
// throughout, so no other thread sees the collector off.
class CollectorPause {
public:
    CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
        was_enabled_ = PyGC_Disable() != 0;
#endif
    }
    ~CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
        if (was_enabled_) PyGC_Enable();
#endif
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_ = false;
};

}  // namespace

py::list weights_to_python(const std::vector<double>& values) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (list == nullptr) throw py::error_already_set();
    py::list result = py::reinterpret_steal<py::list>(list);
    // Floats are immutable: a run of equal values (the absent weight, mostly)
    // shares one object, which keeps a dense table four times smaller.
    PyObject* previous = nullptr;
    std::uint64_t previous_bits = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        if (previous == nullptr || bits != previous_bits) {
            previous = PyFloat_FromDouble(values[i]);
            if (previous == nullptr) throw py::error_already_set();
            previous_bits = bits;
        } else {
            Py_INCREF(previous);
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), previous);
    }
    return result;
}

py::list to_python(const ScoreBatch& scores) {
    const Py_ssize_t doc_count = static_cast<Py_ssize_t>(scores.doc_count);
    py::list result(scores.queries.size());
    for (std::size_t q = 0; q < scores.queries.size(); ++q) {
        const SparseScores& query = scores.queries[q];
        PyObject* list = PyList_New(doc_count);
        if (list == nullptr) throw py::error_already_set();
        py::list dense = py::reinterpret_steal<py::list>(list);
        // Floats are immutable: one object serves every untouched document.
        py::float_ shared(query.untouched_score);
        for (Py_ssize_t d = 0; d < doc_count; ++d) {
            Py_INCREF(shared.ptr());
            PyList_SET_ITEM(list, d, shared.ptr());
        }
        for (const auto& [doc, score] : query.touched) {
            PyObject* number = PyFloat_FromDouble(score);
            if (number == nullptr) throw py::error_already_set();
            PyList_SetItem(list, static_cast<Py_ssize_t>(doc), number);  // releases the shared reference
        }
        result[q] = std::move(dense);
    }
    return result;
}

namespace {

// Lists built in place: generic casting would go through a py::object and a
// bounds-checked append per element, which costs more than the selection.
template <class Value, class Convert>
py::list rows_to_python(const std::vector<std::vector<Value>>& rows, Convert convert) {
    PyObject* outer = PyList_New(static_cast<Py_ssize_t>(rows.size()));
    if (outer == nullptr) throw py::error_already_set();
    py::list result = py::reinterpret_steal<py::list>(outer);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        PyObject* row = PyList_New(static_cast<Py_ssize_t>(rows[r].size()));
        if (row == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(outer, static_cast<Py_ssize_t>(r), row);
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            PyObject* item = convert(rows[r][i]);
            if (item == nullptr) throw py::error_already_set();
            PyList_SET_ITEM(row, static_cast<Py_ssize_t>(i), item);
        }
    }
    return result;
}

// Ints are immutable too: when a batch returns many indices over few
// documents (a thousand per query), each document's int is made once and
// shared by every row that holds it, rather than allocated per row.
// A small batch makes its ints one by one rather than pay for the table.
py::list indices_to_python(const std::vector<std::vector<std::uint64_t>>& rows) {
    std::size_t total = 0;
    std::uint64_t largest = 0;
    for (const auto& row : rows) {
        total += row.size();
        for (const std::uint64_t index : row) largest = std::max(largest, index);
    }
    // Indices fit a long: they are below the document count.
    const auto make = [](std::uint64_t index) { return PyLong_FromLongLong(static_cast<long long>(index)); };
    if (total < 4096 || largest / 4 > total) return rows_to_python(rows, make);
    std::vector<PyObject*> shared(static_cast<std::size_t>(largest) + 1, nullptr);
    struct Release {
        std::vector<PyObject*>& objects;
        ~Release() {
            for (PyObject* object : objects) Py_XDECREF(object);
        }
    } release{shared};
    return rows_to_python(rows, [&](std::uint64_t index) -> PyObject* {
        PyObject*& slot = shared[index];
        if (slot == nullptr) slot = make(index);
        if (slot != nullptr) Py_INCREF(slot);
        return slot;
    });
}

}  // namespace

py::tuple to_python(const TopK& top) {
    const CollectorPause pause;
    // Equal neighbours (tied scores, mostly) share one float, as in the
    // weight lists.
    PyObject* previous = nullptr;
    std::uint64_t previous_bits = 0;
    py::list scores = rows_to_python(top.scores, [&](double score) {
        std::uint64_t bits;
        std::memcpy(&bits, &score, sizeof bits);
        if (previous != nullptr && bits == previous_bits) {
            Py_INCREF(previous);
            return previous;
        }
        previous = PyFloat_FromDouble(score);
        previous_bits = bits;
        return previous;
    });
    py::list indices = indices_to_python(top.indices);
    return py::make_tuple(std::move(scores), std::move(indices));
}

namespace {

py::dict values_to_python(const TermValues& table, const std::vector<std::string>& names) {
    py::dict result;
    table.for_each([&](TermId id, double value) { result[term_to_python(names[id])] = py::float_(value); });
    return result;
}

py::list freq_to_python(const FreqStore& freq, const std::vector<std::string>& names) {
    py::list result(freq.doc_count());
    for (std::size_t doc = 0; doc < freq.doc_count(); ++doc) {
        py::dict counts;
        freq.for_each_in(doc, [&](TermId term, std::uint64_t count) {
            counts[term_to_python(names[term])] = py::int_(count);
        });
        result[doc] = std::move(counts);
    }
    return result;
}

}  // namespace

py::dict to_python(const TermValuesCopy& copy) { return values_to_python(copy.values, *copy.names); }

namespace {

// One Python value per field, each converted with the same names.
template <class Field, class Convert>
py::list fields_to_python(const std::vector<Field>& fields, const std::vector<std::string>& names, Convert convert) {
    py::list result(fields.size());
    for (std::size_t field = 0; field < fields.size(); ++field) result[field] = convert(fields[field], names);
    return result;
}

}  // namespace

py::list to_python(const FieldTermValuesCopy& copy) { return fields_to_python(copy.fields, *copy.names, values_to_python); }

py::list to_python(const FreqCopy& copy) { return freq_to_python(copy.freq, *copy.names); }

py::list to_python(const FieldFreqCopy& copy) { return fields_to_python(copy.fields, *copy.names, freq_to_python); }

namespace {

// A dense table costs a Python float and a list slot per value: refuse one the
// process cannot hold before building any of it.
void check_dense_table_fits(const WeightTableCopy& copy) {
    constexpr double kBytesPerDenseValue = sizeof(PyFloatObject) + sizeof(PyObject*);
    std::uint64_t values = 0;
    copy.table.for_each([&](TermId, const WeightColumn& column) { values += column.length; });
    const double needed = static_cast<double>(values) * kBytesPerDenseValue;
    const double left = static_cast<double>(memory_left());
    if (needed <= left) return;
    char message[512];
    std::snprintf(message, sizeof message,
                  "The dense tf table holds %llu weights (%zu terms, one per document each), about %.1f GB as Python "
                  "floats, more than "
                  "the %.1f GB this process may still use. Model files and the tf attribute hold every weight "
                  "densely; save large models with rankvane_ext.save_index instead.",
                  static_cast<unsigned long long>(values), copy.table.size(), needed / 1e9, left / 1e9);
    PyErr_SetString(PyExc_MemoryError, message);
    throw py::error_already_set();
}

}  // namespace

py::dict to_python(const WeightTableCopy& copy) {
    check_dense_table_fits(copy);
    py::dict result;
    std::vector<double> dense;
    copy.table.for_each([&](TermId id, const WeightColumn& column) {
        expand_column(column, dense);
        result[term_to_python((*copy.names)[id])] = weights_to_python(dense);
    });
    return result;
}

}  // namespace rankvane
