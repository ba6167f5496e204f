/*
 * Carries document updates from Python to a model. Both add functions go through add_read, which
 * pairs a corpus reader with a model member, hands the reader and a callback to with_read_corpus,
 * and reports the new documents as a half-open range. Deletion converts its whole iterable to
 * plain integers first and only then starts on the model.
 */
#include "python/Updates.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "python/Analysis.h"

namespace py = pybind11;

namespace rankvane {

namespace {

// The added documents' indices, the corpus read as a fit reads it.
template <class Model, class Corpus>
IndexRange add_read(Model& model, py::handle source, Corpus (*read)(const AnalyzerRef&, py::handle),
                    std::uint64_t (Model::*add)(Corpus)) {
    return with_read_corpus(model, source, read, [&](Corpus corpus) {
        IndexRange added;
        added.first = (model.*add)(std::move(corpus));
        added.end = model.get_doc_n();
        return added;
    });
}

// Every index as a whole number: a non-integer raises TypeError, a negative
// or huge one IndexError, before the model is touched.
std::vector<std::uint64_t> document_indices(const py::typing::Iterable<py::int_>& indices) {
    // A str or bytes would pass as an iterable: iterating b"\x01" yields the int 1, which would
    // delete document 1.
    if (PyUnicode_Check(indices.ptr()) || PyBytes_Check(indices.ptr()))
        throw py::type_error("delete_documents takes an iterable of document indices (ints), not " +
                             std::string(Py_TYPE(indices.ptr())->tp_name) + ".");
    std::vector<std::uint64_t> result;
    for (const py::handle item : indices) {
        if (!PyIndex_Check(item.ptr()))
            throw py::type_error("Document indices are integers, not " + std::string(Py_TYPE(item.ptr())->tp_name) +
                                 ".");
        // PyNumber_Index takes any object with __index__, such as a numpy integer, and returns a
        // new reference, hence the steal.
        const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
        if (!number) throw py::error_already_set();
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        // -1 is also a legal result, so only a pending Python error tells failure from the value.
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || value < 0)
            throw py::index_error("Document index " + py::repr(number).cast<std::string>() +
                                  " is out of range: indices run from 0 to N - 1.");
        result.push_back(static_cast<std::uint64_t>(value));
    }
    return result;
}

}  // namespace

IndexRange add_documents(Base& model, const CorpusInput& corpus) {
    return add_read<Base, CountedCorpus>(model, corpus.source, counted_corpus, &Base::add_documents);
}

IndexRange add_field_documents(BM25F& model, const FieldCorpusInput& corpus) {
    return add_read<BM25F, FieldCorpus>(model, corpus.source, field_corpus, &BM25F::add_field_documents);
}

void delete_documents(Base& model, const py::typing::Iterable<py::int_>& indices) {
    const std::vector<std::uint64_t> checked = document_indices(indices);
    py::gil_scoped_release released;
    // Waited for after the interpreter lock is released, so a holder of the model lock that needs
    // the interpreter can finish; destruction in reverse order frees the model lock first.
    std::unique_lock<ModelLock> writing(model.lock());
    model.delete_documents(checked);
}

}  // namespace rankvane
