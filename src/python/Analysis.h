#pragma once

// rankvane_ext.Analyzer and the models' text input: texts are read as the
// UTF-8 their str objects hold, analyzed with the interpreter lock released,
// and their tokens go straight into counted corpora and query batches.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <mutex>
#include <shared_mutex>

#include "index/Corpus.h"
#include "model/BM25F.h"
#include "model/Base.h"
#include "text/Analyzer.h"

namespace rankvane {

// Arguments that are token lists or texts, as the model's analyzer decides:
// read only once the model is known.
struct QueriesInput {
    pybind11::object source;
};
struct CorpusInput {
    pybind11::object source;
};
struct FieldCorpusInput {
    pybind11::object source;
};
struct TextsInput {
    pybind11::object source;
};
using SettingsDict = pybind11::typing::Dict<pybind11::str, pybind11::object>;
using TokenLists = pybind11::typing::List<pybind11::typing::List<pybind11::str>>;

std::shared_ptr<text::Analyzer> make_analyzer(const std::string& language, pybind11::object stopwords, bool stem,
                                              bool lowercase, bool ascii_fold, std::int64_t min_length,
                                              std::int64_t max_length);
SettingsDict settings_of(const text::Analyzer& analyzer);
// From settings() (and, in a model file, the versions beside them, which warn
// when they differ from this build's).
std::shared_ptr<text::Analyzer> analyzer_from_dict(pybind11::handle settings);
pybind11::dict file_dict_of(const text::Analyzer& analyzer);
std::shared_ptr<text::Analyzer> analyzer_from_json(const std::string& settings_json, const std::string& versions_json);
std::string repr_of(const text::Analyzer& analyzer);
TokenLists tokenize(const text::Analyzer& analyzer, const TextsInput& texts);

AnalyzerRef analyzer_of(Base& model);
pybind11::object analyzer_attribute(Base& model);
// A batch of queries: texts through the model's analyzer, or token lists
// for a model without one.
TokenBatch query_batch(Base& model, pybind11::handle queries);
CountedCorpus counted_corpus(const AnalyzerRef& analyzer, pybind11::handle corpus);
FieldCorpus field_corpus(const AnalyzerRef& analyzer, pybind11::handle corpus);

// Reads a corpus of texts or tokens with the analyzer the model holds and
// hands it to `use` under the model lock alone, the interpreter lock
// released; reads again if a concurrent load changed the analyzer meanwhile.
template <class Model, class Corpus, class Use>
auto with_read_corpus(Model& model, pybind11::handle source, Corpus (*read)(const AnalyzerRef&, pybind11::handle),
                      Use use) {
    for (;;) {
        const AnalyzerRef analyzer = analyzer_of(model);
        Corpus corpus = read(analyzer, source);
        pybind11::gil_scoped_release released;
        std::unique_lock<ModelLock> writing(model.lock());
        if (model.analyzer != analyzer) continue;
        return use(std::move(corpus));
    }
}

// A fit from texts or tokens.
template <class Model, class Corpus, class Input, class... Rest>
auto fitting_with(void (Model::*member)(Corpus, Rest...), Corpus (*read)(const AnalyzerRef&, pybind11::handle)) {
    return [member, read](Model& model, const Input& corpus, Rest... rest) {
        with_read_corpus(model, corpus.source, read, [&](Corpus read_corpus) {
            (model.*member)(std::move(read_corpus), std::forward<Rest>(rest)...);
        });
    };
}

template <class Model, class... Rest>
auto fitting(void (Model::*member)(CountedCorpus, Rest...)) {
    return fitting_with<Model, CountedCorpus, CorpusInput>(member, counted_corpus);
}

template <class Model, class... Rest>
auto fitting_fields(void (Model::*member)(FieldCorpus, Rest...)) {
    return fitting_with<Model, FieldCorpus, FieldCorpusInput>(member, field_corpus);
}

// A query of texts or tokens; the model lock is the member's business.
template <class Model, class Result, class... Rest>
auto analyzed_query(Result (Model::*member)(const TokenBatch&, Rest...)) {
    return [member](Model& model, const QueriesInput& queries, Rest... rest) -> Result {
        TokenBatch batch = query_batch(model, queries.source);
        pybind11::gil_scoped_release released;
        return (model.*member)(batch, std::forward<Rest>(rest)...);
    };
}

}  // namespace rankvane

namespace pybind11 {
namespace detail {

template <class Input>
struct raw_input_caster {
    PYBIND11_TYPE_CASTER(Input, const_name("object"));
    bool load(handle source, bool) {
        value.source = reinterpret_borrow<object>(source);
        return true;
    }
    static handle cast(const Input&, return_value_policy, handle) = delete;
};

template <>
struct type_caster<rankvane::QueriesInput> : raw_input_caster<rankvane::QueriesInput> {
    static constexpr auto name = const_name("list[list[str]] | list[str]");
};
template <>
struct type_caster<rankvane::CorpusInput> : raw_input_caster<rankvane::CorpusInput> {
    static constexpr auto name = const_name("list[list[str]] | list[str]");
};
template <>
struct type_caster<rankvane::TextsInput> : raw_input_caster<rankvane::TextsInput> {
    static constexpr auto name = const_name("list[str]");
};
template <>
struct type_caster<rankvane::FieldCorpusInput> : raw_input_caster<rankvane::FieldCorpusInput> {
    static constexpr auto name = const_name("list[list[list[str]]] | list[list[str]]");
};

}  // namespace detail
}  // namespace pybind11
