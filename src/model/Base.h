#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/Corpus.h"
#include "index/FreqStore.h"
#include "index/IndexFile.h"
#include "index/TermValues.h"
#include "index/Vocabulary.h"
#include "index/WeightTable.h"
#include "model/ModelLock.h"
#include "model/ModelRecord.h"
#include "model/ShardStatistics.h"
#include "query/DenseScores.h"
#include "query/ScratchPool.h"
#include "query/TopN.h"

namespace rankvane {

// The best n of each query: scores and document indices, one row per query.
struct TopK {
    std::vector<std::vector<double>> scores;
    std::vector<std::vector<std::uint64_t>> indices;
};
using TopOfQuery = std::pair<std::vector<double>, std::vector<std::uint64_t>>;

// The documents a top-n may return: `rows` rows of `doc_count` flags, one
// row for every query or one per query.
struct AllowMask {
    std::vector<std::uint8_t> flags;
    std::size_t rows = 0;
    std::uint64_t doc_count = 0;

    const std::uint8_t* row(std::size_t query) const { return flags.data() + (rows == 1 ? 0 : query) * doc_count; }
};

// Corpus statistics shared by every model, the default idf, and scoring and
// top-n selection over the tables `tf` and `idf` that the models fill.
//
// Locking: the query members (get_scores, get_topk, get_topk_docs) take
// lock() themselves, since a query may have to enter terms into idf first.
// Every other member expects its caller to hold lock(): shared to read,
// alone to change anything.
class Base {
public:
    Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    virtual ~Base() = default;

    void init(CountedCorpus corpus);
    void set_idf();

    ScoreBatch get_scores(const TokenBatch& queries);
    // get_scores written into `out`, one row of `doc_count` per query. False,
    // with nothing written, when the model no longer holds `doc_count`
    // documents (it was changed after the caller sized `out`).
    bool get_scores_into(const TokenBatch& queries, std::uint64_t doc_count, double* out);
    TopK get_topk(const TokenBatch& queries, std::uint64_t n) { return get_topk_allowed(queries, n, nullptr); }
    std::vector<std::vector<std::string>> get_topk_docs(const TokenBatch& queries,
                                                        const std::vector<std::string>& docs, std::uint64_t n) {
        return get_topk_docs_allowed(queries, docs, n, nullptr);
    }
    // With `allow`, only the allowed documents, in the order of the full
    // sort; fewer than n when fewer are allowed.
    TopK get_topk_allowed(const TokenBatch& queries, std::uint64_t n, const AllowMask* allow);
    std::vector<std::vector<std::string>> get_topk_docs_allowed(const TokenBatch& queries,
                                                                const std::vector<std::string>& docs,
                                                                std::uint64_t n, const AllowMask* allow);
    // get_topk with the strategy forced; a query it does not apply to gets
    // no result. For the core test, which compares every strategy with the
    // full sort.
    std::vector<std::optional<TopOfQuery>> get_topk_with(const TokenBatch& queries, std::uint64_t n,
                                                          TopNStrategy strategy, const AllowMask* allow = nullptr);

    virtual void set_tf(double k, double b);
    virtual void set_model(CountedCorpus corpus, double k, double b);

    // Model files: what a save writes, keys in file order (nothing for Base,
    // whose save and load do nothing), and the keys a load reads, in order.
    virtual std::optional<ModelRecord> save_record();
    virtual std::vector<FileKey> file_keys();

    // Index files: every member as arrays, plus metadata that describes them
    // (parameters and counts, as text). save_index expects the lock shared
    // and held until the file is written, since arrays are written from the
    // model's own memory; load_index expects it alone, on a new model, and
    // refuses metadata that disagrees with the arrays.
    void save_index(IndexFileWriter& file);
    void load_index(const IndexFileReader& file);

    // Sharded fits (model/Shard.cpp). A shard is first fitted on its own
    // documents; shard_counts reports what the gathering needs, and
    // adopt_corpus_statistics replaces avgdl and df with the whole corpus's,
    // keeping the shard's own N, dl and freq for weighing its documents.
    virtual ShardCounts shard_counts() const;
    void adopt_corpus_statistics(const CorpusStatistics& corpus);
    // Empties the tables weighing fills (idf, tf, and what a class adds).
    virtual void forget_weights();

    // Updates (model/Updates.cpp): the model afterwards equals a fresh fit of
    // its class and parameters on the current documents, refitted from the
    // per-document counts a fit keeps. add_documents returns the first new
    // index. delete_documents takes indices in any order; later documents
    // shift down. Both check everything before they change anything: an index
    // out of range throws std::out_of_range, a repeated one or a model
    // without its fit's counts std::invalid_argument.
    std::uint64_t add_documents(CountedCorpus corpus);
    void delete_documents(const std::vector<std::uint64_t>& indices);

    // Bytes held by the model's tables and indexes (not the query scratch).
    virtual std::size_t memory_usage() const;

    // Attributes: reads copy, writes replace the member.
    std::uint64_t get_doc_n() const { return doc_n_; }
    void set_doc_n(std::uint64_t n) {
        forget_fit();
        doc_n_ = n;
    }
    std::vector<std::uint64_t> get_dl() const { return dl_; }
    void set_dl(std::vector<std::uint64_t> dl) {
        forget_fit();
        dl_ = std::move(dl);
    }
    TermValuesCopy get_df() const { return copy_of(df_); }
    void set_df(const TermTableInput& df) {
        forget_fit();
        df_ = table_from(df);
    }
    TermValuesCopy get_idf() const { return copy_of(idf_); }
    void set_idf_table(const TermTableInput& idf) {
        forget_fit();
        idf_ = table_from(idf);
    }
    WeightTableCopy get_tf() const { return {vocabulary_.names(), tf_}; }
    void set_tf_table(const WeightsInput& tf);
    FreqCopy get_freq() const { return {vocabulary_.names(), freq_}; }
    void set_freq(const CountsInput& freq) {
        forget_fit();
        freq_ = counts_from(freq);
    }

    ModelLock& lock() { return lock_; }

    double avgdl = 0.0;
    // Weigh a term by its number of occurrences in the document instead of
    // its presence. Off for the rankvane classes; rankvane_ext sets it.
    bool counts = false;
    // Turns the texts of fits and queries into tokens; none for the rankvane
    // classes, which take tokens. rankvane_ext sets it.
    AnalyzerRef analyzer;

protected:
    // Empties every statistic and table, so a refit equals a fit of a new object.
    void reset_model();
    // The tables may no longer be what a fit made of its counts: the next
    // update checks the counts and weighs from scratch.
    virtual void forget_fit();
    // avgdl from dl, as a fit computes it.
    void set_avgdl();
    static double average_length(const std::vector<std::uint64_t>& lengths);
    // Adds 1 to the df of every term of every document of `freq`.
    void count_df(const FreqStore& freq);
    // The fit every model but BM25F runs: statistics, then idf, then weights.
    void fit(CountedCorpus corpus, const std::function<void()>& set_idf_step,
             const std::function<void()>& set_tf_step);

    // One term's share of a table build: its range of the shared listed
    // entries and its absent rule.
    struct TermColumn {
        TermId id;
        std::size_t begin;
        std::size_t end;
        std::shared_ptr<const AbsentRule> absent;
        // The range of its listed weights when the store's build found it.
        const ListedSummary* summary = nullptr;
    };
    // Sets tf[id] for every term of `columns` to a column of length n that
    // reads the shared listed entries.
    void store_columns(std::uint64_t n, const std::shared_ptr<const ListedStore>& listed,
                       std::vector<TermColumn>& columns);

    // A fit of the class's own parameters on `corpus`, whose vocabulary is
    // the model's (updates hand it over): the base has no weighting to refit.
    // While an update's edit is pending, the corpus is empty: the statistics
    // are already the current documents', and only idf and tf are derived again.
    virtual void refit(CountedCorpus corpus);
    // Edits freq, dl, doc_n, df and avgdl by `edit` (`added_lengths`: the
    // added documents' lengths) and weighs again through refit, whose table
    // builds read `edit` (pending_edit_) to edit their postings. Expects
    // fit_counts_, and the edit checked.
    void apply_edit(const DocumentEdit& edit, const std::vector<std::uint64_t>& added_lengths);
    // The counts, document frequencies and lengths of one store after `edit`
    // (added_lengths: the added documents'), edited from the changed
    // documents alone.
    static void edit_counts(const DocumentEdit& edit, const std::vector<std::uint64_t>& added_lengths,
                            FreqStore& freq, TermValues& df, std::vector<std::uint64_t>& lengths);
    // The flags of the documents `indices` names, after checking them.
    std::vector<std::uint8_t> removal_flags(const std::vector<std::uint64_t>& indices) const;
    // Throws std::invalid_argument unless the model holds, for each of its N
    // documents, the counts and length a fit keeps, and these agree.
    void check_fitted_counts(const FreqStore& freq, const std::vector<std::uint64_t>& lengths,
                             const char* where) const;
    // The counts of `corpus` with term ids of the model's vocabulary.
    FreqStore counts_in_vocabulary(CountedCorpus& corpus);
    // Removes the flagged documents (BM25F keeps its counts per field).
    virtual void delete_flagged(const std::vector<std::uint8_t>& removed);

    // N, after checking that dl and freq describe at least N documents.
    std::uint64_t documents_to_weight() const;
    // Every document whose freq entry holds the term, per term.
    Postings presence_postings(const FreqStore& freq, std::uint64_t n) const;
    // Whether a table build may edit the postings of the last build
    // (built_offsets_, built_store_) by pending_edit_ instead of transposing
    // freq: `with_ranks` for a store of weights per document, else of counts.
    bool can_edit_built_postings(bool with_ranks) const;
    // The vectors behind the last build's postings and ranks, for an update
    // to compact in place: only while tf no longer reads the build and
    // nothing else (a copy of tf, a record being saved) holds it. Null
    // otherwise.
    std::shared_ptr<std::vector<DocId>> built_docs_to_edit() const;
    std::shared_ptr<std::vector<DocId>> built_ranks_to_edit() const;

    TermValues table_from(const TermTableInput& input);
    TermValues table_from(const OrderedTermValues& input);
    FreqStore counts_from(const CountsInput& input);
    FreqStore counts_from(const OrderedCounts& input);
    TermValuesCopy copy_of(const TermValues& table) const { return {vocabulary_.names(), table}; }

    // The members every model file holds: "dl", ["avgdl",] "doc_n", "freq",
    // "df", "tf", "idf", in this order.
    void add_statistics(ModelRecord& record, bool with_avgdl) const;
    void add_statistics_keys(std::vector<FileKey>& keys, bool with_avgdl);
    FileKey tf_key();
    // The options, last in the file: "counts", written only by a counts
    // model, then "analyzer", only by a model with an analyzer.
    void add_options(ModelRecord& record) const;
    FileKey table_key(const char* name, TermValues& table);

    // What each class adds to an index file; overrides call the Base version.
    virtual void save_arrays(IndexFileWriter& file);
    virtual void load_arrays(const IndexFileReader& file);
    virtual void describe(IndexMetadata& metadata);

    // Selects each query's best n in turn and hands it to `emit` (false when
    // a forced strategy does not apply); never holds the scores of the batch.
    // Takes the lock itself.
    void for_each_top(const TokenBatch& queries, std::uint64_t n, TopNStrategy strategy,
                      const std::function<void(bool, std::vector<double>&, std::vector<std::uint64_t>&)>& emit,
                      const AllowMask* allow = nullptr);


    Vocabulary vocabulary_;
    std::uint64_t doc_n_ = 0;
    std::vector<std::uint64_t> dl_;
    TermValues df_;
    TermValues idf_;
    WeightTable tf_;
    FreqStore freq_;

    // Set by a fit or update: freq, dl, doc_n and df are what it made of its
    // documents, so the next update need not check the counts again; every
    // writer of those tables (and of tf or idf) clears it.
    bool fit_counts_ = false;
    // Set by init: df holds, per term, its number of entries in freq, over
    // all of freq's documents; a build of postings then sizes its lists from
    // df instead of counting them. Cleared with fit_counts_.
    bool df_counts_freq_ = false;
    // During an update's reweighing, what it changed.
    const DocumentEdit* pending_edit_ = nullptr;
    // The term offsets and store of the last build of presence or count
    // columns (the store is also tf's), which the next update edits.
    std::vector<std::uint64_t> built_offsets_;
    std::shared_ptr<const ListedStore> built_store_;

private:
    // Runs `use` on the queries resolved against tf and idf, under the shared
    // lock; first enters into idf (alone) the terms of tf that it lacks.
    void with_resolved_queries(const TokenBatch& queries,
                               const std::function<void(const std::vector<std::vector<QueryTerm>>&)>& use);
    // Checks every query term's column, and tells whether some term of tf
    // must first be entered into idf.
    bool needs_idf_entries(const TokenBatch& queries) const;
    void enter_idf_entries(const TokenBatch& queries);
    std::vector<std::vector<QueryTerm>> resolve_queries(const TokenBatch& queries) const;
    ModelLock lock_;
    ScratchPool scratch_;
};

}  // namespace rankvane
