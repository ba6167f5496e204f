/*
 * Turns Python values into analyzers, token lists, query batches and counted corpora, and analyzer
 * settings back into Python values. Text input takes one path: the sequence is frozen into a
 * tuple, each str is viewed as UTF-8 without a copy, and the analysis runs with the interpreter
 * lock released. The views borrow from the tuple, which must outlive them, and Python objects are
 * touched only while the lock is held. Input for a model without an analyzer goes to the token
 * list loaders instead.
 */
#include "python/Analysis.h"

#include <pybind11/stl.h>

#include <stdexcept>
#include <vector>

#include "model/Analysis.h"
#include "python/Casters.h"
#include "text/Stemmer.h"
#include "text/Unicode.h"

namespace py = pybind11;

namespace rankvane {

namespace {

// Texts read per slice of a fit: the interpreter lock is released while each
// slice is analyzed and counted, and only one slice's tokens exist at a time.
constexpr std::size_t kSliceTexts = 1 << 14;

std::string type_name(py::handle value) { return py::str(py::type::of(value).attr("__name__")); }

// The texts of a list-like value, frozen into a tuple (another thread may
// change a list while the interpreter lock is away).
py::tuple freeze_texts(py::handle source, const std::string& what, const char* unit, bool model_input) {
    const std::string rule = model_input ? "this model analyzes its own input: pass a list of str, one text per " +
                                               std::string(unit)
                                         : "pass a list of str, one text per " + std::string(unit);
    // A str is itself a sequence, so without this test "abc" would be read as three texts of one
    // letter. Bytes are refused below for a like reason.
    if (PyUnicode_Check(source.ptr())) throw py::type_error(what + " is a str; " + rule + ".");
    if (!PySequence_Check(source.ptr()) || PyBytes_Check(source.ptr()))
        throw py::type_error(what + " is " + type_name(source) + "; " + rule + ".");
    // Returns a new reference, which the steal below takes over, or null with a Python exception
    // already set.
    PyObject* frozen = PySequence_Tuple(source.ptr());
    if (frozen == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(frozen);
}

// The UTF-8 of items [begin, end), which the str objects keep alive.
void text_views(const py::tuple& texts, std::size_t begin, std::size_t end, const std::string& what,
                const char* unit, bool model_input, std::vector<std::string_view>& views) {
    views.clear();
    for (std::size_t i = begin; i < end; ++i) {
        PyObject* item = PyTuple_GET_ITEM(texts.ptr(), static_cast<Py_ssize_t>(i));
        // Uses the position in the whole input, not in the slice: the first text of a fit's second
        // slice is reported as corpus[16384].
        const std::string where = what + "[" + std::to_string(i) + "]";
        if (!PyUnicode_Check(item)) {
            throw py::type_error(where + " is " + type_name(item) + ", not str; " +
                                 (model_input ? "this model analyzes its own input: one str per " + std::string(unit)
                                              : "an analyzer takes one str per " + std::string(unit)) +
                                 ".");
        }
        Py_ssize_t size = 0;
        // The pointer leads into a buffer cached in the str object, so it stays valid as long as
        // the tuple holds the str.
        const char* data = PyUnicode_AsUTF8AndSize(item, &size);
        if (data == nullptr) {
            // Drops the encoding error that Python has set, so that the message below, which names
            // the position, takes its place.
            PyErr_Clear();
            throw py::value_error(where + " holds a lone surrogate, which has no UTF-8 form; remove it, or decode the "
                                          "source with errors='replace'.");
        }
        views.emplace_back(data, static_cast<std::size_t>(size));
    }
}

// These are the keys that settings_of writes. The two version keys are not settings and are
// handled by analyzer_from_dict itself.
bool is_setting_key(const std::string& key) {
    for (const char* known : {"language", "stopwords", "stem", "lowercase", "ascii_fold", "min_length", "max_length"})
        if (key == known) return true;
    return false;
}

void warn_on_versions(const std::string& snowball, const std::string& unicode) {
    if (snowball == text::snowball_version() && unicode == text::unicode_version()) return;
    const std::string message = "This model was analyzed with Snowball " + snowball + " and Unicode " + unicode +
                                "; this build has Snowball " + text::snowball_version() + " and Unicode " +
                                text::unicode_version() +
                                ", so its queries may not be analyzed as its documents were. Refit it to be sure.";
    // A nonzero result means that the warning became an exception, for example under a filter that
    // turns warnings into errors, so it is passed on.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

}  // namespace

std::shared_ptr<text::Analyzer> make_analyzer(const std::string& language, py::object stopwords, bool stem, bool lowercase,
                                              bool ascii_fold, std::int64_t min_length, std::int64_t max_length) {
    text::AnalyzerSettings settings;
    settings.language = language;
    // The bool case comes first: True selects the language's list and False none, and neither is
    // iterable.
    if (PyBool_Check(stopwords.ptr())) {
        settings.stop_choice = stopwords.ptr() == Py_True ? text::StopChoice::language : text::StopChoice::none;
    } else {
        // A single str is iterable and would become a list of one-letter stop words, so it is
        // refused by name.
        if (PyUnicode_Check(stopwords.ptr()) || PyBytes_Check(stopwords.ptr()) || !py::isinstance<py::iterable>(stopwords))
            throw py::type_error("stopwords takes True (the language's list), False (none) or an iterable of words, not " +
                                 type_name(stopwords) + ".");
        settings.stop_choice = text::StopChoice::listed;
        std::size_t position = 0;
        for (py::handle word : stopwords) {
            if (!PyUnicode_Check(word.ptr()))
                throw py::type_error("stopwords[" + std::to_string(position) + "] is " + type_name(word) + ", not str.");
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(word.ptr(), &size);
            if (data == nullptr) {
                PyErr_Clear();
                throw py::value_error("stopwords[" + std::to_string(position) + "] holds a lone surrogate.");
            }
            // Copies the bytes, because an iterator may yield strings that live only for one round
            // of the loop.
            settings.stop_words.emplace_back(data, static_cast<std::size_t>(size));
            ++position;
        }
    }
    settings.stem = stem;
    settings.lowercase = lowercase;
    settings.ascii_fold = ascii_fold;
    // The parameters are signed so that a negative value can be refused here; cast to unsigned, -1
    // would turn into the largest 64-bit number.
    if (min_length < 0 || max_length < 0)
        throw py::value_error("min_length and max_length count code points: they cannot be negative.");
    settings.min_length = static_cast<std::uint64_t>(min_length);
    settings.max_length = static_cast<std::uint64_t>(max_length);
    return std::make_shared<text::Analyzer>(std::move(settings));
}

// The keys equal the keyword names that analyzer_from_dict accepts, so the result can be turned
// back into an analyzer. Stopwords come back as a list when words were given, otherwise as a bool.
SettingsDict settings_of(const text::Analyzer& analyzer) {
    const text::AnalyzerSettings& settings = analyzer.settings();
    SettingsDict result;
    result["language"] = settings.language;
    if (settings.stop_choice == text::StopChoice::listed) {
        py::list words;
        for (const std::string& word : settings.stop_words) words.append(term_to_python(word));
        result["stopwords"] = std::move(words);
    } else {
        result["stopwords"] = py::bool_(settings.stop_choice == text::StopChoice::language);
    }
    result["stem"] = py::bool_(settings.stem);
    result["lowercase"] = py::bool_(settings.lowercase);
    result["ascii_fold"] = py::bool_(settings.ascii_fold);
    result["min_length"] = py::int_(settings.min_length);
    result["max_length"] = py::int_(settings.max_length);
    return result;
}

py::dict file_dict_of(const text::Analyzer& analyzer) {
    py::dict result = settings_of(analyzer);
    result["snowball_version"] = text::snowball_version();
    result["unicode_version"] = text::unicode_version();
    return result;
}

std::shared_ptr<text::Analyzer> analyzer_from_dict(py::handle source) {
    if (!PyDict_Check(source.ptr()))
        throw py::type_error("analyzer settings are a dict (Analyzer.settings()), not " + type_name(source) + ".");
    py::dict settings = py::reinterpret_borrow<py::dict>(source);
    py::dict keywords;
    // Starting from this build's versions means that settings without version keys raise no
    // warning.
    std::string snowball = text::snowball_version();
    std::string unicode = text::unicode_version();
    for (auto item : settings) {
        const std::string key = py::str(item.first);
        if (key == "snowball_version")
            snowball = item.second.cast<std::string>();
        else if (key == "unicode_version")
            unicode = item.second.cast<std::string>();
        else if (is_setting_key(key))
            keywords[item.first] = item.second;
        else
            throw py::value_error("analyzer settings: unknown key '" + key + "'.");
    }
    // Goes through the Python class, so a key absent from the dict is left to that constructor.
    // Versions are compared only afterwards, so bad settings raise an error before any warning
    // appears.
    py::object analyzer = py::module_::import("rankvane_ext").attr("Analyzer")(**keywords);
    warn_on_versions(snowball, unicode);
    return analyzer.cast<std::shared_ptr<text::Analyzer>>();
}

std::shared_ptr<text::Analyzer> analyzer_from_json(const std::string& settings_json, const std::string& versions_json) {
    py::module_ json = py::module_::import("json");
    std::shared_ptr<text::Analyzer> analyzer = analyzer_from_dict(json.attr("loads")(settings_json));
    // The versions come as a separate object with the keys snowball and unicode, not the longer
    // names used inside a settings dict. An empty string skips the comparison.
    if (!versions_json.empty()) {
        py::dict versions = json.attr("loads")(versions_json);
        warn_on_versions(py::str(versions["snowball"]), py::str(versions["unicode"]));
    }
    return analyzer;
}

std::string repr_of(const text::Analyzer& analyzer) {
    std::string result = "Analyzer(";
    bool first = true;
    for (auto item : settings_of(analyzer)) {
        if (!first) result += ", ";
        first = false;
        // The repr of each value keeps quotes around strings, giving text such as
        // Analyzer(language='english', stopwords=True, ...).
        result += std::string(py::str(item.first)) + "=" + std::string(py::repr(item.second));
    }
    return result + ")";
}

TokenLists tokenize(const text::Analyzer& analyzer, const TextsInput& source) {
    const py::tuple texts = freeze_texts(source.source, "texts", "text", false);
    std::vector<std::string_view> views;
    text_views(texts, 0, texts.size(), "texts", "text", false, views);
    std::vector<text::AnalyzedTexts> parts;
    {
        // The inner block ends the release before the token lists are built, as creating Python
        // objects needs the lock.
        py::gil_scoped_release released;
        parts = analyze_texts(analyzer, views);
    }
    TokenLists result(views.size());
    // Runs on across the parts, which follow the order of the input: parts of 2 and 3 texts fill
    // results 0 to 1 and 2 to 4.
    std::size_t index = 0;
    for (const text::AnalyzedTexts& part : parts) {
        for (std::size_t text = 0; text < part.size(); ++text) {
            py::list tokens;
            part.for_each_token(text, [&](std::string_view token) { tokens.append(term_to_python(token)); });
            result[index++] = std::move(tokens);
        }
    }
    return result;
}

AnalyzerRef analyzer_of(Base& model) {
    // The interpreter lock is let go before waiting for the model's lock. Otherwise a thread that
    // holds the model's lock and wants the interpreter could wait on this one forever. The
    // returned reference keeps the analyzer alive after both locks change hands.
    py::gil_scoped_release released;
    std::shared_lock<ModelLock> reading(model.lock());
    return model.analyzer;
}

py::object analyzer_attribute(Base& model) {
    const AnalyzerRef analyzer = analyzer_of(model);
    if (!analyzer) return py::none();
    // Python is handed the shared analyzer itself, not a copy; the cast only drops the const from
    // the pointer type.
    return py::cast(std::const_pointer_cast<text::Analyzer>(analyzer));
}

TokenBatch query_batch(Base& model, py::handle queries) {
    const AnalyzerRef analyzer = analyzer_of(model);
    TokenBatch batch;
    if (!analyzer) {
        if (!load_token_batch(queries, batch))
            throw py::type_error("queries must be a list of token lists (list[list[str]]); a model built with an "
                                 "analyzer takes one str per query instead.");
        return batch;
    }
    const py::tuple texts = freeze_texts(queries, "queries", "query", true);
    std::vector<std::string_view> views;
    text_views(texts, 0, texts.size(), "queries", "query", true, views);
    // Lasts to the end of the function. Being declared last, it is destroyed first, so the lock is
    // back before the tuple gives up its references.
    py::gil_scoped_release released;
    return analyzed_queries(*analyzer, views);
}

namespace {

CountedCorpus counted_texts(const text::Analyzer& analyzer, py::handle corpus, const std::string& what) {
    const py::tuple texts = freeze_texts(corpus, what, "document", true);
    CorpusCounter counter;
    std::vector<std::string_view> views;
    // For 40000 texts the slices are [0, 16384), [16384, 32768) and [32768, 40000). One counter
    // runs through all of them, so the result is one corpus.
    for (std::size_t begin = 0; begin < texts.size(); begin += kSliceTexts) {
        const std::size_t end = std::min<std::size_t>(texts.size(), begin + kSliceTexts);
        text_views(texts, begin, end, what, "document", true, views);
        // Scoped to one round, so the lock is held again when the next slice's str objects are
        // read.
        py::gil_scoped_release released;
        count_analyzed(analyze_texts(analyzer, views), counter);
    }
    py::gil_scoped_release released;
    return counter.finish();
}

}  // namespace

CountedCorpus counted_corpus(const AnalyzerRef& analyzer, py::handle corpus) {
    if (analyzer) return counted_texts(*analyzer, corpus, "corpus");
    CountedCorpus counted;
    if (!load_counted_corpus(corpus, counted))
        throw py::type_error("corpus must be a list of token lists (list[list[str]]); a model built with an analyzer "
                             "takes one str per document instead.");
    return counted;
}

FieldCorpus field_corpus(const AnalyzerRef& analyzer, py::handle corpus) {
    const char* rule = analyzer ? "; this model analyzes its own input: pass one list of str per field"
                                : "; pass one list of token lists per field (list[list[list[str]]])";
    // Freezing a str or bytes would succeed and treat each character or byte as a field, so both
    // are refused first.
    if (PyUnicode_Check(corpus.ptr()) || !PySequence_Check(corpus.ptr()) || PyBytes_Check(corpus.ptr()))
        throw py::type_error("corpus is " + type_name(corpus) + rule + ".");
    const py::tuple fields = py::reinterpret_steal<py::tuple>(PySequence_Tuple(corpus.ptr()));
    if (!fields) throw py::error_already_set();
    FieldCorpus result;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        const std::string what = "corpus[" + std::to_string(f) + "]";
        if (analyzer) {
            // The field's name goes along, so a bad item is reported by field and document, as in
            // corpus[1][5].
            result.push_back(counted_texts(*analyzer, fields[f], what));
            continue;
        }
        CountedCorpus counted;
        if (!load_counted_corpus(fields[f], counted)) throw py::type_error(what + " is no list of token lists" + rule + ".");
        result.push_back(std::move(counted));
    }
    return result;
}

}  // namespace rankvane
