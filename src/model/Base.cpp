#include "model/Base.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "python/ModelFile.h"
#include "query/TopN.h"

namespace py = pybind11;

namespace rankvane {

namespace {

std::string printable(std::string_view term) { return std::string(term); }

}  // namespace

void Base::init(const Corpus& corpus) {
    const std::size_t doc_count = corpus.size();
    doc_n_ = doc_count;
    // A repeated init describes the new corpus alone.
    dl_.clear();
    freq_.clear();
    df_.clear();
    dl_.reserve(doc_count);
    freq_.reserve(doc_count, corpus.token_count);

    // Per term: the last document (plus one) it was seen in, and its slot in
    // that document's distinct-term list.
    std::vector<std::uint64_t> seen_in;
    std::vector<std::uint32_t> slot_in_doc;
    std::vector<TermId> doc_terms;
    std::vector<std::uint64_t> doc_counts;
    std::uint64_t suml = 0;
    for (std::size_t doc = 0; doc < doc_count; ++doc) {
        const std::uint64_t length = corpus.length(doc);
        dl_.push_back(length);
        doc_terms.clear();
        doc_counts.clear();
        corpus.for_each_token(doc, [&](std::string_view token) {
            const TermId id = vocabulary_.intern(token);
            if (id >= seen_in.size()) {
                seen_in.resize(vocabulary_.size() * 2, 0);
                slot_in_doc.resize(vocabulary_.size() * 2, 0);
            }
            if (seen_in[id] != doc + 1) {
                seen_in[id] = doc + 1;
                slot_in_doc[id] = static_cast<std::uint32_t>(doc_terms.size());
                doc_terms.push_back(id);
                doc_counts.push_back(1);
            } else {
                ++doc_counts[slot_in_doc[id]];
            }
        });
        for (std::size_t i = 0; i < doc_terms.size(); ++i) freq_.add_entry(doc_terms[i], doc_counts[i]);
        freq_.end_document();
        for (const TermId id : doc_terms) df_.add(id, 1.0);
        suml += length;
    }
    avgdl = static_cast<double>(suml) / static_cast<double>(doc_count);
}

void Base::set_idf() {
    const double documents_plus_one = static_cast<double>(static_cast<std::uint64_t>(doc_n_ + 1));
    df_.for_each([&](TermId id, double d) {
        const double idf_score = std::log(documents_plus_one) - std::log(d + 0.5);
        idf_.set(id, idf_score);
    });
}

void Base::set_tf(double, double) {}
void Base::set_model(const Corpus&, double, double) {}
void Base::save_model(const std::string&) {}
void Base::load_model(const std::string&) {}

void Base::reset_model() {
    doc_n_ = 0;
    avgdl = 0.0;
    dl_.clear();
    dl_.shrink_to_fit();
    freq_.clear();
    df_.clear();
    idf_.clear();
    tf_.clear();
    vocabulary_.clear();
}

std::uint64_t Base::documents_to_weight() const {
    const std::uint64_t n = doc_n_;
    if (dl_.size() < n)
        throw std::invalid_argument("'dl' holds " + std::to_string(dl_.size()) + " document lengths, fewer than the " +
                                    std::to_string(n) + " documents of the model.");
    if (freq_.doc_count() < n)
        throw std::invalid_argument("'freq' holds " + std::to_string(freq_.doc_count()) +
                                    " documents, fewer than the " + std::to_string(n) + " documents of the model.");
    return n;
}

Postings Base::presence_postings(const FreqStore& freq, std::uint64_t n) const {
    return build_postings(freq, n, vocabulary_.size());
}

std::shared_ptr<const RankIndex> Base::build_rank_index(const FreqStore& freq, const Postings& postings,
                                                       const std::vector<double>& weight_by_doc) {
    auto rankable = [&](DocId doc) { return weight_by_doc[doc] >= 0.0 && std::isfinite(weight_by_doc[doc]); };
    auto index = std::make_shared<RankIndex>();
    index->doc_of_rank.resize(weight_by_doc.size());
    for (std::size_t doc = 0; doc < weight_by_doc.size(); ++doc) index->doc_of_rank[doc] = static_cast<DocId>(doc);
    std::stable_sort(index->doc_of_rank.begin(), index->doc_of_rank.end(), [&](DocId a, DocId b) {
        if (rankable(a) != rankable(b)) return rankable(a);
        return rankable(a) && weight_by_doc[a] > weight_by_doc[b];
    });
    index->weight_of_rank.reserve(weight_by_doc.size());
    for (const DocId doc : index->doc_of_rank) {
        index->weight_of_rank.push_back(weight_by_doc[doc]);
        if (rankable(doc)) {
            ++index->ranked_count;
        } else {
            index->unranked_docs.push_back(doc);
        }
    }
    std::sort(index->unranked_docs.begin(), index->unranked_docs.end());
    index->ranks = rank_postings(freq, postings, index->doc_of_rank);
    return index;
}

void Base::store_columns(std::uint64_t n, const std::shared_ptr<const ListedStore>& listed,
                         std::vector<TermColumn>& columns) {
    for (TermColumn& term : columns) {
        WeightColumn column;
        column.length = n;
        column.absent = std::move(term.absent);
        column.listed = listed;
        column.listed_begin = term.begin;
        column.listed_end = term.end;
        summarize_listed(column);
        tf_.set(term.id, std::move(column));
    }
}

TermValues Base::table_from(const TermTableInput& input) {
    TermValues table;
    for (const auto& [term, value] : input) table.set(vocabulary_.intern(term), value);
    return table;
}

FreqStore Base::counts_from(const CountsInput& input) {
    FreqStore store;
    for (const auto& counts : input) {
        for (const auto& [term, count] : counts) store.add_entry(vocabulary_.intern(term), count);
        store.end_document();
    }
    return store;
}

void Base::set_tf_table(const WeightsInput& tf) {
    WeightTable table;
    for (const auto& [term, weights] : tf) table.set(vocabulary_.intern(term), compress_column(weights));
    tf_ = std::move(table);
}

std::vector<std::vector<QueryTerm>> Base::resolve_queries(const Corpus& queries) {
    const std::uint64_t n = doc_n_;
    // Check every column first, so a bad table changes nothing.
    for (std::size_t q = 0; q < queries.size(); ++q) {
        queries.for_each_token(q, [&](std::string_view token) {
            const TermId id = vocabulary_.find(token);
            const WeightColumn* column = id == kNoTerm ? nullptr : tf_.find(id);
            if (column != nullptr && column->length < n)
                throw std::invalid_argument("The weight list of term '" + printable(token) + "' in 'tf' holds " +
                                            std::to_string(column->length) + " values, fewer than the " +
                                            std::to_string(n) + " documents of the model.");
        });
    }
    std::vector<std::vector<QueryTerm>> resolved(queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q) {
        queries.for_each_token(q, [&](std::string_view token) {
            const TermId id = vocabulary_.find(token);
            const WeightColumn* column = id == kNoTerm ? nullptr : tf_.find(id);
            // A term of tf missing from idf reads as 0.0 and is entered, as
            // the dense loop over N documents does (never when N is 0).
            if (column == nullptr || n == 0) return;
            resolved[q].push_back({column, idf_.get_or_insert_zero(id)});
        });
    }
    return resolved;
}

ScoreBatch Base::get_scores(const Corpus& queries) {
    const std::vector<std::vector<QueryTerm>> resolved = resolve_queries(queries);
    ScoreBatch scores;
    scores.doc_count = doc_n_;
    scores.queries.resize(resolved.size());
    for (std::size_t q = 0; q < resolved.size(); ++q) {
        evaluator_.evaluate(doc_n_, resolved[q]);
        evaluator_.sparse_scores(scores.queries[q]);
    }
    return scores;
}

void Base::for_each_top(const Corpus& queries, std::uint64_t n,
                        const std::function<void(std::vector<double>&, std::vector<std::uint64_t>&)>& emit) {
    const std::vector<std::vector<QueryTerm>> resolved = resolve_queries(queries);
    if (doc_n_ < n) throw std::out_of_range("Parameter 'n' exceeds the document length.");
    std::vector<double> scores;
    std::vector<std::uint64_t> indices;
    for (const auto& terms : resolved) {
        top_n(evaluator_, doc_n_, terms, n, TopNStrategy::automatic, scores, indices);
        emit(scores, indices);
    }
}

TopK Base::get_topk(const Corpus& queries, std::uint64_t n) {
    TopK result;
    for_each_top(queries, n, [&](std::vector<double>& scores, std::vector<std::uint64_t>& indices) {
        result.first.push_back(std::move(scores));
        result.second.push_back(std::move(indices));
    });
    return result;
}

std::vector<std::vector<std::string>> Base::get_topk_docs(const Corpus& queries, const std::vector<std::string>& docs,
                                                          std::uint64_t n) {
    std::vector<std::vector<std::string>> result;
    for_each_top(queries, n, [&](std::vector<double>&, std::vector<std::uint64_t>& indices) {
        std::vector<std::string> selected;
        selected.reserve(indices.size());
        for (const std::uint64_t index : indices) {
            if (index >= docs.size())
                throw std::out_of_range("Parameter 'docs' holds " + std::to_string(docs.size()) +
                                        " documents, but document " + std::to_string(index) + " was selected.");
            selected.push_back(docs[index]);
        }
        result.push_back(std::move(selected));
    });
    return result;
}

void Base::save_corpus(const std::string& filepath, const std::vector<std::string>& corpus) {
    write_pickled_dict(filepath, [&](py::dict& contents) {
        py::list texts(corpus.size());
        for (std::size_t i = 0; i < corpus.size(); ++i) texts[i] = term_to_python(corpus[i]);
        contents["corpus"] = std::move(texts);
    });
}

py::list Base::load_corpus(const std::string& filepath) {
    py::dict contents = read_pickled_dict(filepath);
    py::object texts = contents[py::str("corpus")];
    // The list held in the file is returned itself; other iterables as a new list.
    if (!PyList_Check(texts.ptr())) texts = py::module_::import("builtins").attr("list")(texts);
    return py::reinterpret_borrow<py::list>(texts);
}

// ---- model files: the members every model file shares ----

py::object Base::freq_to_python() const { return to_python(FreqView{&freq_, &vocabulary_}); }
py::object Base::tf_to_python() const { return to_python(WeightTableView{&tf_, &vocabulary_}); }
py::object Base::table_to_python(const TermValues& table) const {
    return to_python(TermValuesView{&table, &vocabulary_});
}

void Base::save_statistics(py::dict& contents, bool with_avgdl) const {
    contents["dl"] = py::cast(dl_);
    if (with_avgdl) contents["avgdl"] = py::float_(avgdl);
    contents["doc_n"] = py::int_(doc_n_);
    contents["freq"] = freq_to_python();
    contents["df"] = table_to_python(df_);
    contents["tf"] = tf_to_python();
    contents["idf"] = table_to_python(idf_);
}

void Base::load_statistics(const py::dict& contents, bool with_avgdl) {
    dl_ = read_key<std::vector<std::uint64_t>>(contents, "dl");
    if (with_avgdl) avgdl = read_key<double>(contents, "avgdl");
    doc_n_ = read_key<std::uint64_t>(contents, "doc_n");
    load_freq(contents);
    load_table(contents, "df", df_);
    load_tf(contents);
    load_table(contents, "idf", idf_);
}

TermValues Base::table_from_python(py::handle value) {
    if (!PyDict_Check(value.ptr())) value.cast<TermTableInput>();  // raises the standard cast error
    TermValues table;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
        const std::string term = item.first.cast<std::string>();
        const double number = item.second.cast<double>();
        table.set(vocabulary_.intern(term), number);
    }
    return table;
}

FreqStore Base::counts_from_python(py::handle value) {
    return counts_from(value.cast<CountsInput>());
}

void Base::load_table(const py::dict& contents, const char* key, TermValues& table) {
    py::object value = contents[py::str(key)];
    table = table_from_python(value);
}

void Base::load_freq(const py::dict& contents) {
    py::object value = contents[py::str("freq")];
    freq_ = counts_from_python(value);
}

void Base::load_tf(const py::dict& contents) {
    py::object value = contents[py::str("tf")];
    if (!PyDict_Check(value.ptr())) value.cast<WeightsInput>();  // raises the standard cast error
    // Column by column, so a large table never exists twice in dense form.
    WeightTable table;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
        const std::string term = item.first.cast<std::string>();
        const std::vector<double> weights = item.second.cast<std::vector<double>>();
        table.set(vocabulary_.intern(term), compress_column(weights));
    }
    tf_ = std::move(table);
}

}  // namespace rankvane
