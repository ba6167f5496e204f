// The companion module: features beyond rankvane's own surface, working on
// the objects rankvane creates (both modules share one core and one registry
// of classes).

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
#include "python/Analysis.h"
#include "python/Arrays.h"
#include "python/Casters.h"
#include "python/Extensions.h"
#include "python/IndexFiles.h"
#include "python/Locking.h"
#include "python/ModelFile.h"
#include "python/Updates.h"
#include "python/Filters.h"
#include "python/Shards.h"
#include "text/Stemmer.h"
#include "text/Unicode.h"

#include <type_traits>

namespace py = pybind11;
using namespace rankvane;

namespace {

// Shared by init and every set_model below, so the wording has to stay true for token lists, texts
// and BM25F's fields alike.
const char* const kFitDoc = "Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F "
                            "one list of texts per field).";
const char* const kQueryDoc = "As rankvane's: token lists, or with an analyzer texts (one str per query).";

// Shared by get_topk and both forms of get_topk_docs. With N = 4, a mask allowing documents 0 and
// 2, and n = 5, a query gets two results rather than five.
const char* const kTopDoc =
    "As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask "
    "(anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per "
    "query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are "
    "allowed. Another dtype or shape raises ValueError.";
// The range comes from IndexRange: adding two documents to a model of ten gives first = 10 and end
// = 12, so Python sees range(10, 12).
const char* const kAddDoc =
    "Append documents (token lists, or with an analyzer texts; for BM25F one list per field) and return their "
    "indices as a range. The model then equals a fresh fit of its class, parameters and options on all its "
    "documents: every statistic, idf and weight is recomputed from the counts a fit keeps (BM25T's per-term k "
    "included). A model without those counts (tables written by hand, a file without them) raises ValueError.";
// Deleting 1 and 3 from five documents leaves the old 0, 2 and 4 as 0, 1 and 2, so indices a
// caller kept from before are stale. Negative indices do not count from the end: -1 raises
// IndexError.
const char* const kDeleteDoc =
    "Remove the documents at these indices (ints in range(N), any order); later documents shift down, as in a "
    "list. An index out of range raises IndexError, a repeated one ValueError, a non-integer TypeError, before "
    "anything changes. The model then equals a fresh fit on the remaining documents.";

// set_model again, taking texts when the model has an analyzer; the
// parameters and defaults are rankvane's.
template <class Model, class Class>
void add_set_model(Class& cls) {
    // The branches are chosen at compile time because the set_model signatures differ, and
    // pybind11 rejects a binding whose py::arg list does not match the function's parameters. The
    // defaults are written out again in rankvane's own module: change one place without the other
    // and the same call fits differently depending on which module the class came from.
    if constexpr (std::is_same_v<Model, TFIDF>) {
        cls.def("set_model", fitting(&TFIDF::set_model), kFitDoc, py::arg("corpus"));
    } else if constexpr (std::is_same_v<Model, BM25> || std::is_same_v<Model, BM25L> || std::is_same_v<Model, BM25Plus>) {
        // BM25 stands apart from the other two only because its set_model has no delta.
        if constexpr (std::is_same_v<Model, BM25>)
            cls.def("set_model", fitting(&BM25::set_model), kFitDoc, py::arg("corpus"), py::arg("k") = 1.5,
                    py::arg("b") = 0.75);
        else
            cls.def("set_model", fitting(&Model::set_model), kFitDoc, py::arg("corpus"), py::arg("k") = 1.5,
                    py::arg("b") = 0.75, py::arg("delta") = 1.0);
    } else if constexpr (std::is_same_v<Model, BM11> || std::is_same_v<Model, BM15>) {
        cls.def("set_model", fitting(&Model::set_model), kFitDoc, py::arg("corpus"), py::arg("k") = 1.5);
    } else if constexpr (std::is_same_v<Model, BM25T>) {
        cls.def("set_model", fitting(&BM25T::set_model), kFitDoc, py::arg("corpus"), py::arg("k") = 1.5,
                py::arg("b") = 0.75, py::arg("eps") = 0.05, py::arg("max_iter") = 100);
    } else {
        // A model class added without a branch of its own stops the build here instead of being
        // bound as if it had fields.
        static_assert(std::is_same_v<Model, BM25F>);
        // The vector defaults become Python lists while the module is imported, a conversion that
        // needs pybind11/stl.h. They hold two entries each, one b and one w for each of two
        // fields.
        cls.def("set_model", fitting_fields(&BM25F::set_model), kFitDoc, py::arg("corpus"), py::arg("k") = 1.5,
                py::arg("b") = std::vector<double>{0.75, 0.75}, py::arg("w") = std::vector<double>{3.0, 1.0});
    }
}

// The rankvane class `name` again, with the counts option and (but for Base,
// which has nothing to analyze) an analyzer; every other member is the base
// class's.
template <class Model>
void add_counts_class(py::module_& m, const char* name) {
    using Ext = WithCountsOption<Model>;
    // Base keeps rankvane's fitting and query methods and gets neither an analyzer nor document
    // updates; the other eight classes get all of them.
    constexpr bool analyzes = !std::is_same_v<Model, Base>;
    const std::string doc = std::string("rankvane.") + name +
                            " with a choice of what a weight reads: with counts=False (the default) a term's "
                            "presence, exactly as rankvane." + name +
                            "; with counts=True its number of occurrences in the document (in the field, for "
                            "BM25F). idf and df are unchanged. set_tf re-weights as the model was constructed; "
                            "a saved counts model holds the key 'counts': True." +
                            (analyzes ? " With analyzer=Analyzer(...), fits and queries take raw texts, which the "
                                        "analyzer turns into the tokens the model holds; a saved model holds its "
                                        "settings under the key 'analyzer'."
                                      : "");
    // Naming Model as the parent makes every method not bound again below an inherited one:
    // save_model and set_tf, for instance, stay rankvane's bindings. A method that is bound again
    // hides the parent's version instead of joining it as an overload. pybind11 copies the
    // docstring while creating the type, so the local string may end with this function.
    py::class_<Ext, Model> cls(m, name, doc.c_str());
    if constexpr (analyzes) {
        // kw_only makes both options keyword-only: BM25(counts=True) works, BM25(True) raises
        // TypeError. The query methods are bound again so that they can take raw texts and, for
        // the top-k ones, a mask; scores come back for all documents, so get_scores has no allow
        // argument.
        cls.def(py::init(&make_with_options<Model>), py::kw_only(), py::arg("counts") = false,
                py::arg("analyzer") = py::none())
            .def("init", fitting(&Base::init), kFitDoc, py::arg("corpus"))
            .def("get_scores", analyzed_query(&Base::get_scores), kQueryDoc, py::arg("queries"))
            .def("get_topk", topk_allowed, kTopDoc, py::arg("queries"), py::arg("n") = 5,
                 py::arg("allow") = py::none())
            .def_property_readonly("analyzer", analyzer_attribute,
                                   "The Analyzer that turns this model's texts into tokens, or None: it takes tokens.");
        // BM25F has a get_topk_docs of its own in the core, so its docs argument needs a separate
        // function here too.
        if constexpr (std::is_same_v<Model, BM25F>)
            cls.def("get_topk_docs", field_topk_docs_allowed, kTopDoc, py::arg("queries"), py::arg("docs"),
                    py::arg("n") = 5, py::arg("allow") = py::none());
        else
            cls.def("get_topk_docs", topk_docs_allowed, kTopDoc, py::arg("queries"), py::arg("docs"),
                    py::arg("n") = 5, py::arg("allow") = py::none());
        add_set_model<Model>(cls);
        // A BM25F document is a list of fields, which has to be read as a FieldCorpus and given to
        // add_field_documents; the others are read as a CountedCorpus.
        if constexpr (std::is_same_v<Model, BM25F>)
            cls.def("add_documents", add_field_documents, kAddDoc, py::arg("corpus"));
        else
            cls.def("add_documents", add_documents, kAddDoc, py::arg("corpus"));
        // Deletion takes indices and no corpus, so one function serves BM25F and the rest.
        cls.def("delete_documents", delete_documents, kDeleteDoc, py::arg("indices"));
    } else {
        cls.def(py::init(&make_with_counts<Model>), py::kw_only(), py::arg("counts") = false);
    }
    // Outside the branch because Base has the counts option as well. Loading may change the
    // options given at construction: a model made with counts=True that loads a file without the
    // key reads presence afterwards.
    cls.def("load_model", load_model_with_counts_of<Ext>,
            "Load a model file; the options follow the file: counts with the key 'counts': True, presence "
            "without it; the analyzer of the key 'analyzer', none without it.",
            py::arg("filepath"))
        .def_property_readonly("counts", counts_of<Model>,
                               "True when weights read a term's count in the document, False for its presence.");
}

void add_analyzer_class(py::module_& m) {
    // The shared_ptr holder lets C++ code keep an analyzer alive after the Python name for it is
    // gone.
    py::class_<text::Analyzer, std::shared_ptr<text::Analyzer>> analyzer(
        m, "Analyzer",
        "Turns raw text into tokens: maximal runs of letters, marks and numbers (Han, Hiragana, Katakana and Hangul "
        "as overlapping bigrams), case folded (lowercase), folded to ASCII (ascii_fold), without stop words "
        "(stopwords: True for the language's list, False for none, or an iterable of words), stemmed by Snowball "
        "(stem), and kept when min_length <= code points <= max_length. language='none' only splits and folds. "
        "snowball_version and unicode_version name what this build's analysis follows.");
    // Only language may be passed by position. Pickling stores the dict settings_of returns and
    // rebuilds the object through analyzer_from_dict, so a setting missing from that dict would be
    // lost in a round trip. The hash is taken from settings_json, so analyzers that compare equal
    // must also produce the same JSON text, or sets and dicts would hold duplicates.
    analyzer.def(py::init(&make_analyzer), py::arg("language") = "english", py::kw_only(), py::arg("stopwords") = true,
             py::arg("stem") = true, py::arg("lowercase") = true, py::arg("ascii_fold") = false,
             py::arg("min_length") = 1, py::arg("max_length") = 40)
        .def("tokenize", tokenize,
             "The tokens of each text, as a list of token lists. Runs without the interpreter lock, over the threads "
             "of set_num_threads.",
             py::arg("texts"))
        .def("settings", settings_of, "The constructor's keywords and values; stopwords as a bool or a sorted list.")
        .def("__eq__",
             [](const text::Analyzer& self, py::object other) -> py::object {
                 // Returning NotImplemented lets Python try the other operand and then fall back
                 // to identity, so comparing an analyzer with 3 gives False rather than an error.
                 // It is a borrowed singleton, so its reference count has to be raised.
                 if (!py::isinstance<text::Analyzer>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(self == other.cast<const text::Analyzer&>());
             })
        .def("__hash__", [](const text::Analyzer& self) { return py::hash(py::str(self.settings_json())); })
        .def("__repr__", repr_of)
        .def(py::pickle([](const text::Analyzer& self) { return settings_of(self); },
                        [](const SettingsDict& settings) { return analyzer_from_dict(settings); }));
    // Plain class attributes: what this build's analysis follows.
    analyzer.attr("snowball_version") = text::snowball_version();
    analyzer.attr("unicode_version") = text::unicode_version();
}

}  // namespace

// The import has to come before any class is added: py::class_ looks up its parent type at once
// and raises if rankvane has not registered it. The call to register_error_translation is made
// there as well, not in this module.
PYBIND11_MODULE(rankvane_ext, m) {
    m.doc() = "Companion functions for rankvane models.";
    // The classes this module works on are registered by rankvane.
    py::module_::import("rankvane");

    // Added before the models so that signatures mentioning the type can show its Python name.
    add_analyzer_class(m);
    // Each class descends from rankvane's class of the same name, not from this Base: an ext BM25
    // is an instance of rankvane.BM25 and rankvane.Base, but not of rankvane_ext.Base.
    add_counts_class<Base>(m, "Base");
    add_counts_class<TFIDF>(m, "TFIDF");
    add_counts_class<BM25>(m, "BM25");
    add_counts_class<BM11>(m, "BM11");
    add_counts_class<BM15>(m, "BM15");
    add_counts_class<BM25L>(m, "BM25L");
    add_counts_class<BM25Plus>(m, "BM25Plus");
    add_counts_class<BM25T>(m, "BM25T");
    add_counts_class<BM25F>(m, "BM25F");

    m.def("analyzer_languages", &text::Analyzer::languages,
          "The languages an Analyzer takes: 'none' and Snowball's stemmers, sorted.");
    m.def("memory_usage", reading(&Base::memory_usage),
          "The bytes a model's tables and indexes hold, counted from its containers.", py::arg("model"));
    // Array rows all have the same length, so missing results are padded: with two allowed
    // documents and n = 5, the last three entries are NaN and -1. Test the index for -1, since NaN
    // never equals itself.
    m.def("topk_arrays",
          topk_arrays_allowed,
          "get_topk as numpy arrays: (scores, indices), float64 and int64, each of shape (len(queries), n), with "
          "the values, order and errors of get_topk. allow: None, or a boolean mask of shape (N,) or "
          "(len(queries), N) as the ext classes' get_topk takes; rows with fewer allowed documents than n end in "
          "score NaN and index -1.",
          py::arg("model"), py::arg("queries"), py::arg("n") = 5, py::arg("allow") = py::none());
    // query_batch gets the model as well as the raw queries, because the model decides whether
    // they are texts or tokens.
    m.def("scores_array",
          [](Base& model, const QueriesInput& queries) { return scores_array(model, query_batch(model, queries.source)); },
          "get_scores as a float64 numpy array of shape (len(queries), N), with the values of get_scores.",
          py::arg("model"), py::arg("queries"));
    m.def("set_num_threads", set_num_threads,
          "Set the threads that batch calls (get_scores, get_topk, get_topk_docs) and fits spread their work "
          "over: 0 for every core this process may use, n from 1 to 1024 for n threads, the caller's included; "
          "anything else raises ValueError. The default is 1: everything runs on the calling thread. A batch starts "
          "no more threads than it has chunks of work, and threads the system refuses are done without. Results "
          "are the same for every setting.",
          py::arg("n"));
    m.def("get_num_threads", get_num_threads, "The threads batch calls and fits use, the caller's included.");
    m.def("save_index", save_index,
          "Write a model of any of the nine classes to an index file: its parameters, statistics and tables as "
          "named arrays in the safetensors layout, held as sparsely as the model holds them. The file is written "
          "beside filepath under a temporary name, then renamed over it.",
          py::arg("model"), py::arg("filepath"));
    // A module function rather than a method, since the class of the result is known only from the
    // file.
    m.def("load_index", load_index,
          "A new model of the class stored in the index file, equal in every attribute, score and saved model "
          "file to the model that was saved. Every array is checked first: a damaged or hostile file raises "
          "ValueError, as does a file of a newer format version. With mmap=True the large arrays (postings, "
          "weights, rank index) are views of a read-only mapping of the file, shared between processes that map "
          "it; the structure is checked, the checksum is not. Changes to the model never write into the mapping.",
          py::arg("filepath"), py::arg("mmap") = false);
    // First step of a sharded fit. Sums are returned instead of averages because averages of
    // shards do not combine: 2 documents of total length 10 and 3 of total length 20 give avgdl 30
    // / 5 = 6, while the mean of the shard averages would be about 5.83.
    m.def("_shard_counts", shard_counts_of,
          "A shard's own counts, for gathering the statistics of a sharded corpus: (doc_n, length_sums, terms, df), "
          "with per field (one but for BM25F) the integer sum of the document lengths and each term's document "
          "frequency (0.0 where the field lacks it), terms in the shard's vocabulary order. For rankvane_dask.",
          py::arg("model"));
    // Last step, run on each shard once the totals are known. Entry i of each df list belongs to
    // terms[i], so the merged term list and the df lists must keep one order. log_sums stays empty
    // for models other than BM25T.
    m.def("_weigh_shard", weigh_shard_with,
          "Weigh a fitted shard from the statistics of the whole corpus (N, avgdl per field, terms, df per field "
          "parallel to terms; BM25T: each term's final sum_log_c), with the shard's own parameters: its weights, "
          "idf and statistics become those of one model fitted on the whole corpus. For rankvane_dask.",
          py::arg("model"), py::arg("doc_n"), py::arg("avgdl"), py::arg("terms"), py::arg("df"),
          py::arg("log_sums") = std::vector<double>{});
    // Runs between the other two steps, one shard after another in corpus order: the sums returned
    // for one shard are the input for the next, and the last result is what _weigh_shard takes as
    // log_sums. Floating-point addition depends on order, so separate sums per shard added up
    // later could differ in the last bits from a single fit.
    m.def("_continue_log_sums", continue_shard_log_sums,
          "BM25T's ordered pass over a sharded corpus: each term's running sum_log_c (parallel to terms), continued "
          "over the shard's documents in order, with the corpus's avgdl. For rankvane_dask.",
          py::arg("model"), py::arg("avgdl"), py::arg("terms"), py::arg("sums"));
}
