// The module definition: classes, methods, argument names, defaults and
// docstrings. Every method forwards to one member of the model class (model
// files and corpus files to their framing), with the interpreter lock
// released and the model lock held as the member needs.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25F.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/Base.h"
#include "model/TfIdf.h"
#include "python/Casters.h"
#include "python/Errors.h"
#include "python/Locking.h"
#include "python/ModelFile.h"

namespace py = pybind11;
using namespace rankvane;

// Base has to be registered before the other classes, because py::class_ resolves the parent named
// in its template arguments immediately and the import would fail otherwise. The companion module
// in turn builds on these registrations.
PYBIND11_MODULE(rankvane, m) {
    // Called before any class exists, so the translation is in place before a bound method can
    // throw.
    register_error_translation();

    // The wrapper states how a member uses the model: changing for those that alter it, reading
    // for those that only report, querying for the three query methods. A new binding needs the
    // wrapper that matches what its member does, or it runs under the wrong lock. avgdl is bound
    // directly to its data member, while the other properties go through getter and setter
    // functions. Unlike the subclasses, set_model has no defaults here, so k and b must be given.
    py::class_<Base>(m, "Base")
        .def(py::init<>())
        .def("init", changing(&Base::init), "Initialize the corpus", py::arg("corpus"))
        .def("set_idf", changing(&Base::set_idf), "Calculate the IDF values")
        .def("get_scores", querying(&Base::get_scores), "Get scores for queries", py::arg("queries"))
        .def("get_topk", querying(&Base::get_topk), "Get top-k scores and indices", py::arg("queries"), py::arg("n") = 5)
        .def("get_topk_docs", querying(&Base::get_topk_docs), "Get top-k documents", py::arg("queries"), py::arg("docs"),
             py::arg("n") = 5)
        .def("save_corpus", save_corpus, "Save a corpus", py::arg("filepath"), py::arg("corpus"))
        .def("load_corpus", load_corpus, "Save a corpus", py::arg("filepath"))
        .def("set_tf", changing(&Base::set_tf), "Set term frequency values", py::arg("k"), py::arg("b"))
        .def("set_model", changing(&Base::set_model), "Set a model", py::arg("corpus"), py::arg("k"), py::arg("b"))
        .def("save_model", save_model_of<Base>, "Save a model", py::arg("filepath"))
        .def("load_model", load_model_of<Base>, "Load a model", py::arg("filepath"))
        .def_property("doc_n", reading(&Base::get_doc_n), changing(&Base::set_doc_n))
        .def_property("avgdl", member_reader(&Base::avgdl), member_writer(&Base::avgdl))
        .def_property("dl", reading(&Base::get_dl), changing(&Base::set_dl))
        .def_property("df", reading(&Base::get_df), changing(&Base::set_df))
        .def_property("idf", reading(&Base::get_idf), changing(&Base::set_idf_table))
        .def_property("tf", reading(&Base::get_tf), changing(&Base::set_tf_table))
        .def_property("freq", reading(&Base::get_freq), changing(&Base::set_freq));

    // A method bound again in a subclass hides the inherited one instead of overloading it, so
    // TFIDF's set_tf takes no arguments and set_tf(1.5, 0.75) raises TypeError. Queries, corpus
    // files and the table properties are inherited from Base.
    py::class_<TFIDF, Base>(m, "TFIDF")
        .def(py::init<>())
        .def("set_tf", changing(&TFIDF::set_tf), "Set term frequency values")
        .def("set_idf", changing(&TFIDF::set_idf), "Calculate the IDF values")
        .def("set_model", changing(&TFIDF::set_model), "Set a TF-IDF model", py::arg("corpus"))
        .def("save_model", save_model_of<TFIDF>, "Save a TF-IDF model", py::arg("filepath"))
        .def("load_model", load_model_of<TFIDF>, "Load a TF-IDF model", py::arg("filepath"));

    // save_model and load_model are instantiated for every class, because the template argument
    // selects the type being stored; without these entries Python would find Base's versions by
    // inheritance. set_tf has no defaults although set_model does, so weighing again means passing
    // both k and b.
    py::class_<BM25, Base>(m, "BM25")
        .def(py::init<>())
        .def("set_tf", changing(&BM25::set_tf), "Set term frequency values", py::arg("k"), py::arg("b"))
        .def("set_model", changing(&BM25::set_model), "Set a BM25 model", py::arg("corpus"), py::arg("k") = 1.5,
             py::arg("b") = 0.75)
        .def("save_model", save_model_of<BM25>, "Save a BM25 model", py::arg("filepath"))
        .def("load_model", load_model_of<BM25>, "Load a BM25 model", py::arg("filepath"))
        .def_property("k", member_reader(&BM25::k), member_writer(&BM25::k))
        .def_property("b", member_reader(&BM25::b), member_writer(&BM25::b));

    // No b here: in the usual formulas BM11 is BM25 with b fixed at 1, full length normalization.
    // With k = 1.5, a document twice the average length then has 1.5 * 2 = 3.0 in the denominator
    // beside the term count.
    py::class_<BM11, Base>(m, "BM11")
        .def(py::init<>())
        .def("set_tf", changing(&BM11::set_tf), "Set term frequency values", py::arg("k"))
        .def("set_model", changing(&BM11::set_model), "Set a BM11 model", py::arg("corpus"), py::arg("k") = 1.5)
        .def("save_model", save_model_of<BM11>, "Save a BM11 model", py::arg("filepath"))
        .def("load_model", load_model_of<BM11>, "Load a BM11 model", py::arg("filepath"))
        .def_property("k", member_reader(&BM11::k), member_writer(&BM11::k));

    // The opposite case, b fixed at 0: the same document keeps 1.5 in the denominator whatever its
    // length, so k is again the only parameter.
    py::class_<BM15, Base>(m, "BM15")
        .def(py::init<>())
        .def("set_tf", changing(&BM15::set_tf), "Set term frequency values", py::arg("k"))
        .def("set_model", changing(&BM15::set_model), "Set a BM15 model", py::arg("corpus"), py::arg("k") = 1.5)
        .def("save_model", save_model_of<BM15>, "Save a BM15 model", py::arg("filepath"))
        .def("load_model", load_model_of<BM15>, "Load a BM15 model", py::arg("filepath"))
        .def_property("k", member_reader(&BM15::k), member_writer(&BM15::k));

    // In the usual BM25L formula delta is added to the length-normalized count before saturation.
    // With k = 1.5, delta = 1 and a normalized count of 1, the weight before idf is 2.5 * 2 / 3.5,
    // about 1.43. set_tf needs all three values, in the order k, b, delta.
    py::class_<BM25L, Base>(m, "BM25L")
        .def(py::init<>())
        .def("set_tf", changing(&BM25L::set_tf), "Set term frequency values", py::arg("k"), py::arg("b"), py::arg("delta"))
        .def("set_model", changing(&BM25L::set_model), "Set a BM25L model", py::arg("corpus"), py::arg("k") = 1.5,
             py::arg("b") = 0.75, py::arg("delta") = 1.0)
        .def("save_model", save_model_of<BM25L>, "Save a BM25L model", py::arg("filepath"))
        .def("load_model", load_model_of<BM25L>, "Load a BM25L model", py::arg("filepath"))
        .def_property("k", member_reader(&BM25L::k), member_writer(&BM25L::k))
        .def_property("b", member_reader(&BM25L::b), member_writer(&BM25L::b))
        .def_property("delta", member_reader(&BM25L::delta), member_writer(&BM25L::delta));

    // Same parameters and defaults as BM25L, but the usual BM25+ formula adds delta after
    // saturation: the same numbers give 2.5 * 1 / 2.5 + 1 = 2. Calls written for one class
    // therefore run on the other and give different scores.
    py::class_<BM25Plus, Base>(m, "BM25Plus")
        .def(py::init<>())
        .def("set_tf", changing(&BM25Plus::set_tf), "Set term frequency values", py::arg("k"), py::arg("b"),
             py::arg("delta"))
        .def("set_model", changing(&BM25Plus::set_model), "Set a BM25Plus model", py::arg("corpus"), py::arg("k") = 1.5,
             py::arg("b") = 0.75, py::arg("delta") = 1.0)
        .def("save_model", save_model_of<BM25Plus>, "Save a BM25Plus model", py::arg("filepath"))
        .def("load_model", load_model_of<BM25Plus>, "Load a BM25Plus model", py::arg("filepath"))
        .def_property("k", member_reader(&BM25Plus::k), member_writer(&BM25Plus::k))
        .def_property("b", member_reader(&BM25Plus::b), member_writer(&BM25Plus::b))
        .def_property("delta", member_reader(&BM25Plus::delta), member_writer(&BM25Plus::delta));

    // compute_optimal_k is bound as a read: it returns a k for one word and must leave the model,
    // optk_set included, as it was. Its k, sum_log_c, eps and max_iter all come from the caller,
    // not from the model's properties of those names. set_tf likewise has no defaults and needs
    // all four values.
    py::class_<BM25T, Base>(m, "BM25T")
        .def(py::init<>())
        .def("set_tf", changing(&BM25T::set_tf), "Set term frequency values", py::arg("k"), py::arg("b"), py::arg("eps"),
             py::arg("max_iter"))
        .def("compute_optimal_k", reading(&BM25T::compute_optimal_k), "Compute the optimal k", py::arg("word"), py::arg("k"),
             py::arg("sum_log_c"), py::arg("eps"), py::arg("max_iter"))
        .def("set_model", changing(&BM25T::set_model), "Set a BM25T model", py::arg("corpus"), py::arg("k") = 1.5,
             py::arg("b") = 0.75, py::arg("eps") = 0.05, py::arg("max_iter") = 100)
        .def("save_model", save_model_of<BM25T>, "Save a BM25T model", py::arg("filepath"))
        .def("load_model", load_model_of<BM25T>, "Load a BM25T model", py::arg("filepath"))
        .def_property("k", member_reader(&BM25T::k), member_writer(&BM25T::k))
        .def_property("b", member_reader(&BM25T::b), member_writer(&BM25T::b))
        .def_property("eps", member_reader(&BM25T::eps), member_writer(&BM25T::eps))
        .def_property("max_iter", member_reader(&BM25T::max_iter), member_writer(&BM25T::max_iter))
        .def_property("optk_set", reading(&BM25T::get_optk_set), changing(&BM25T::set_optk_set));

    // b and w are lists here, and their defaults hold two entries each, for two fields; set_tf
    // also takes the number of fields first. set_idf and get_topk_docs are bound again so that
    // Python reaches BM25F's own versions. field_avgdl and field_dl are read straight from the
    // members but written through setters, so a plain member_writer would bypass whatever the
    // setters do besides assigning.
    py::class_<BM25F, Base>(m, "BM25F")
        .def(py::init<>())
        .def("set_tf", changing(&BM25F::set_tf), "Set term frequency values", py::arg("field_n"), py::arg("k"), py::arg("b"),
             py::arg("w"))
        .def("set_idf", changing(&BM25F::set_idf), "Calculate the IDF values")
        .def("set_model", changing(&BM25F::set_model), "Set a BM25F model", py::arg("corpus"), py::arg("k") = 1.5,
             py::arg("b") = std::vector<double>{0.75, 0.75}, py::arg("w") = std::vector<double>{3.0, 1.0})
        .def("save_model", save_model_of<BM25F>, "Save a BM25F model", py::arg("filepath"))
        .def("load_model", load_model_of<BM25F>, "Load a BM25F model", py::arg("filepath"))
        .def("get_topk_docs", querying(&BM25F::get_topk_docs), "Get top-k documents", py::arg("queries"), py::arg("docs"),
             py::arg("n") = 5)
        .def_property("k", member_reader(&BM25F::k), member_writer(&BM25F::k))
        .def_property("b", member_reader(&BM25F::b), member_writer(&BM25F::b))
        .def_property("w", member_reader(&BM25F::w), member_writer(&BM25F::w))
        .def_property("field_avgdl", member_reader(&BM25F::field_avgdl), changing(&BM25F::set_field_avgdl))
        .def_property("field_dl", member_reader(&BM25F::field_dl), changing(&BM25F::set_field_dl))
        .def_property("total_df", reading(&BM25F::get_total_df), changing(&BM25F::set_total_df))
        .def_property("field_freq", reading(&BM25F::get_field_freq), changing(&BM25F::set_field_freq));
}
