#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/FreqStore.h"
#include "python/Casters.h"
#include "query/Exhaustive.h"
#include "index/TermValues.h"
#include "index/Vocabulary.h"
#include "index/WeightTable.h"

namespace rankvane {

using Corpus = TokenBatch;
using TermTableInput = std::unordered_map<std::string, double>;
using CountsInput = std::vector<std::unordered_map<std::string, std::uint64_t>>;
using WeightsInput = std::unordered_map<std::string, std::vector<double>>;
using TopK = std::pair<std::vector<std::vector<double>>, std::vector<std::vector<std::uint64_t>>>;

// Corpus statistics shared by every model, the default idf, and scoring and
// top-n selection over the tables `tf` and `idf` that the models fill.
class Base {
public:
    Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    virtual ~Base() = default;

    void init(const Corpus& corpus);
    void set_idf();

    ScoreBatch get_scores(const Corpus& queries);
    TopK get_topk(const Corpus& queries, std::uint64_t n);
    std::vector<std::vector<std::string>> get_topk_docs(const Corpus& queries, const std::vector<std::string>& docs,
                                                        std::uint64_t n);

    void save_corpus(const std::string& filepath, const std::vector<std::string>& corpus);
    pybind11::list load_corpus(const std::string& filepath);

    virtual void set_tf(double k, double b);
    virtual void set_model(const Corpus& corpus, double k, double b);
    virtual void save_model(const std::string& filepath);
    virtual void load_model(const std::string& filepath);

    // Attributes: reads build fresh Python values, writes replace the member.
    std::uint64_t get_doc_n() const { return doc_n_; }
    void set_doc_n(std::uint64_t n) { doc_n_ = n; }
    const std::vector<std::uint64_t>& get_dl() const { return dl_; }
    void set_dl(const std::vector<std::uint64_t>& dl) { dl_ = dl; }
    TermValuesView get_df() const { return {&df_, &vocabulary_}; }
    void set_df(const TermTableInput& df) { df_ = table_from(df); }
    TermValuesView get_idf() const { return {&idf_, &vocabulary_}; }
    void set_idf_table(const TermTableInput& idf) { idf_ = table_from(idf); }
    WeightTableView get_tf() const { return {&tf_, &vocabulary_}; }
    void set_tf_table(const WeightsInput& tf);
    FreqView get_freq() const { return {&freq_, &vocabulary_}; }
    void set_freq(const CountsInput& freq) { freq_ = counts_from(freq); }

    double avgdl = 0.0;

protected:
    // Empties every statistic and table, so a refit equals a fit of a new object.
    void reset_model();

    // Fills tf for every term of df from a weight that depends on the
    // document (its length) and the term's presence x (1.0 or 0.0) only.
    template <class Weight>
    void set_presence_weights(Weight weight);

    // Ranks the documents by weight, when every weight is finite and
    // non-negative (null otherwise).
    static std::shared_ptr<const RankIndex> build_rank_index(const FreqStore& freq, const Postings& postings,
                                                             const std::vector<double>& weight_by_doc);
    // One term's share of a table build: its range of the shared listed
    // entries and its absent rule.
    struct TermColumn {
        TermId id;
        std::size_t begin;
        std::size_t end;
        std::shared_ptr<const AbsentRule> absent;
    };
    // Sets tf[id] for every term of `columns` to a column of length n that
    // reads the shared listed entries.
    void store_columns(std::uint64_t n, const std::shared_ptr<const ListedStore>& listed,
                       std::vector<TermColumn>& columns);

    // N, after checking that dl and freq describe at least N documents.
    std::uint64_t documents_to_weight() const;
    // Every document whose freq entry holds the term, per term.
    Postings presence_postings(const FreqStore& freq, std::uint64_t n) const;

    TermValues table_from(const TermTableInput& input);
    FreqStore counts_from(const CountsInput& input);
    // Scores each query in turn and hands its best n (scores, indices) to
    // `emit`; never holds the scores of the whole batch.
    void for_each_top(const Corpus& queries, std::uint64_t n,
                      const std::function<void(std::vector<double>&, std::vector<std::uint64_t>&)>& emit);

    // Saving and loading of the members every model file holds.
    void save_statistics(pybind11::dict& contents, bool with_avgdl) const;
    pybind11::object freq_to_python() const;
    pybind11::object tf_to_python() const;
    pybind11::object table_to_python(const TermValues& table) const;
    // Reads "dl", ["avgdl",] "doc_n", "freq", "df", "tf", "idf" in this order,
    // storing each at once.
    void load_statistics(const pybind11::dict& contents, bool with_avgdl);
    void load_freq(const pybind11::dict& contents);
    void load_tf(const pybind11::dict& contents);
    void load_table(const pybind11::dict& contents, const char* key, TermValues& table);
    TermValues table_from_python(pybind11::handle value);
    FreqStore counts_from_python(pybind11::handle value);

    Vocabulary vocabulary_;
    std::uint64_t doc_n_ = 0;
    std::vector<std::uint64_t> dl_;
    TermValues df_;
    TermValues idf_;
    WeightTable tf_;
    FreqStore freq_;
    // Scratch space of the scorer, kept between calls.
    QueryEvaluator evaluator_;

private:
    std::vector<std::vector<QueryTerm>> resolve_queries(const Corpus& queries);
};

template <class Weight>
void Base::set_presence_weights(Weight weight) {
    const std::uint64_t n = documents_to_weight();
    Postings postings = presence_postings(freq_, n);
    std::vector<double> present(n);
    std::vector<double> absent(n);
    for (std::uint64_t doc = 0; doc < n; ++doc) {
        const double length = static_cast<double>(dl_[doc]);
        present[doc] = weight(1.0, length);
        absent[doc] = weight(0.0, length);
    }
    auto listed = std::make_shared<ListedStore>();
    listed->docs = postings.docs;
    listed->rank_index = build_rank_index(freq_, postings, present);
    listed->weight_by_doc = std::move(present);
    const std::shared_ptr<const AbsentRule> rule = make_absent_rule(absent);
    std::vector<TermColumn> columns;
    df_.for_each([&](TermId id, double) { columns.push_back({id, postings.begin(id), postings.end(id), rule}); });
    store_columns(n, std::move(listed), columns);
}

}  // namespace rankvane
