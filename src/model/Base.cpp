/*
 * Keeps the corpus statistics and per-term weight tables that the models build on, answers queries
 * from them, and carries them to and from model and index files. A fit runs through fit(): the
 * statistics come from init, then the idf step runs, then the weight step, for which this code
 * offers postings and store_columns. Queries turn tokens into pairs of weight column and idf under
 * the lock, and chunks of queries are then scored or ranked in parallel on borrowed scratch. The
 * tables share the term ids of one vocabulary, so tables handed in by term name are interned there
 * first. Setters that replace a statistic or table call forget_fit, which makes later builds stop
 * relying on what the last fit left behind.
 */
#include "model/Base.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>

#include "index/Parallel.h"
#include "index/StoredTables.h"
#include "model/CountLogs.h"

namespace rankvane {

// Consumes the corpus: its vocabulary, counts and lengths are moved out where possible, so the
// number of documents is read first. With an empty model vocabulary the corpus's ids become the
// model's own; otherwise each corpus id is translated. If the model knows a=0 and b=1 and the
// corpus uses b=0 and c=1, new_ids is {1, 2}.
void Base::init(CountedCorpus corpus) {
    forget_fit();
    doc_n_ = corpus.lengths.size();
    // The corpus was counted against a vocabulary of its own; terms new to
    // the model's get ids in the order the corpus first used them.
    const bool counted = corpus.term_docs.size() == corpus.vocabulary.size();
    std::vector<TermId> new_ids;
    if (vocabulary_.size() == 0) {
        vocabulary_ = std::move(corpus.vocabulary);
        freq_ = std::move(corpus.freq);
    } else {
        new_ids = vocabulary_.intern_all(corpus.vocabulary);
        freq_ = corpus.freq.remapped(new_ids);
    }
    // A repeated init describes the new corpus alone.
    dl_ = std::move(corpus.lengths);
    df_.clear();
    // The document counts that came with the corpus are used when there is one per corpus term.
    // That comparison was made before the vocabulary could be moved away. Otherwise df is counted
    // from the freq entries.
    if (counted) {
        for (std::size_t id = 0; id < corpus.term_docs.size(); ++id) {
            // A term that occurs in no document gets no df entry, just as count_df would leave it
            // out.
            if (corpus.term_docs[id] == 0) continue;
            df_.set(new_ids.empty() ? static_cast<TermId>(id) : new_ids[id], static_cast<double>(corpus.term_docs[id]));
        }
    } else {
        count_df(freq_);
    }
    df_counts_freq_ = true;
    // Reads dl_, so it has to follow the replacement of the lengths.
    set_avgdl();
}

// Ignores the occurrence count of an entry: a term held five times by one document adds 1, not 5.
// It adds to whatever df already holds, which is why init clears df first.
void Base::count_df(const FreqStore& freq) {
    freq.for_each_entry(freq.doc_count(), [this](std::size_t, TermId term, std::uint64_t) { df_.add(term, 1.0); });
}

// The lengths are summed as integers, so the result does not depend on document order: 3, 5 and 4
// give 12 / 3 = 4.0. An empty list divides 0.0 by 0.0 and yields NaN.
double Base::average_length(const std::vector<std::uint64_t>& lengths) {
    std::uint64_t suml = 0;
    for (const std::uint64_t length : lengths) suml += length;
    return static_cast<double>(suml) / static_cast<double>(lengths.size());
}

void Base::set_avgdl() { avgdl = average_length(dl_); }

// The idf is ln(N + 1) minus a logarithm that depends on df; the first part is equal for every
// term and is taken once. With 9 documents it is ln 10, about 2.303. Terms without a df entry get
// no idf here, and entries already in idf for such terms stay, since nothing is cleared.
void Base::set_idf() {
    const double documents_plus_one = static_cast<double>(static_cast<std::uint64_t>(doc_n_ + 1));
    const double log_documents_plus_one = std::log(documents_plus_one);
    CountLogs log_of_df(0.5);
    df_.for_each([&](TermId id, double d) {
        const double idf_score = log_documents_plus_one - log_of_df(d);
        idf_.set(id, idf_score);
    });
}

// The base has no weighting, so these calls leave the tables untouched until a class overrides
// them.
void Base::set_tf(double, double) {}
void Base::set_model(CountedCorpus, double, double) {}
std::optional<ModelRecord> Base::save_record() { return std::nullopt; }
std::vector<FileKey> Base::file_keys() { return {}; }

// Vectors are counted by capacity, so room reserved but unused is included.
std::size_t Base::memory_usage() const {
    // built_store_ is tf's own store (or released), counted with tf.
    return vocabulary_.memory_bytes() + dl_.capacity() * sizeof(std::uint64_t) + df_.memory_bytes() +
           idf_.memory_bytes() + tf_.memory_bytes() + freq_.memory_bytes() +
           built_offsets_.capacity() * sizeof(std::uint64_t);
}

// Dropping built_store_ gives up one reference; columns of tf that read the store keep it alive.
// The offsets are shrunk as well because clear() alone would keep their memory. With them empty,
// can_edit_built_postings returns false until a new build.
void Base::forget_fit() {
    fit_counts_ = false;
    df_counts_freq_ = false;
    built_offsets_.clear();
    built_offsets_.shrink_to_fit();
    built_store_.reset();
}

// Emptying the vocabulary lets the init that follows in fit() adopt the corpus's ids unchanged.
// The options counts and analyzer are not statistics and survive a refit.
void Base::reset_model() {
    forget_fit();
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

void Base::fit(CountedCorpus corpus, const std::function<void()>& set_idf_step,
               const std::function<void()>& set_tf_step) {
    // While an edit is pending the corpus argument is not read. A reset here would wipe the edited
    // statistics and also built_store_ and built_offsets_, which the table build is about to edit.
    if (pending_edit_ == nullptr) {
        reset_model();
        init(std::move(corpus));
    } else {
        // An update edited the statistics already; the tables derive again.
        idf_.clear();
        // Clearing tf releases its columns' hold on the last build's store; built_docs_to_edit and
        // built_ranks_to_edit hand out vectors only when the model is the sole owner.
        tf_.clear();
    }
    set_idf_step();
    set_tf_step();
    // Set last: if a step of a fresh fit throws, the flag stays false from reset_model.
    fit_counts_ = true;
}

// The number of documents, dl and freq can be set separately and may disagree. Longer tables are
// accepted: with N = 3, a dl of 5 lengths passes, while one of 2 throws.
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

// Takes the list sizes from df when it can, and otherwise lets the build count them.
Postings Base::presence_postings(const FreqStore& freq, std::uint64_t n) const {
    const std::size_t terms = vocabulary_.size();
    // df describes freq_ over all its documents, so its counts do not fit another store or a
    // shorter run of documents.
    if (!df_counts_freq_ || &freq != &freq_ || n != freq.doc_count()) return build_postings(freq, n, terms);
    // Each term's list holds its df documents. The build checks that they
    // fill the lists exactly; a df that cannot be a count is not tried.
    std::vector<std::uint64_t> offsets(terms + 1, 0);
    bool all_counts = true;
    df_.for_each([&](TermId id, double documents) {
        // The range test comes first so that the cast to an integer is defined; NaN fails it too.
        // A fraction then fails the equality: 2.5 becomes 2, which is not 2.5.
        const bool whole = documents >= 0.0 && documents <= static_cast<double>(n) &&
                           documents == static_cast<double>(static_cast<std::uint64_t>(documents));
        // Once false, this stays false and stops further writes, so an id beyond the vocabulary
        // never indexes offsets.
        all_counts &= whole && id < terms;
        if (all_counts) offsets[id + 1] = static_cast<std::uint64_t>(documents);
    });
    if (!all_counts) return build_postings(freq, n, terms);
    // Running sums turn sizes into start positions. For df values 2, 0 and 3 the array goes from
    // 0, 2, 0, 3 to 0, 2, 2, 5, so the third term's list runs from 2 up to 5.
    for (std::size_t id = 0; id < terms; ++id) offsets[id + 1] += offsets[id];
    return build_postings(freq, n, terms, std::move(offsets));
}

bool Base::can_edit_built_postings(bool with_ranks) const {
    if (pending_edit_ == nullptr || !built_store_ || (!built_store_->docs && !built_store_->packed) ||
        built_offsets_.empty())
        return false;
    // The last offset is the total number of entries; a mismatch means that the offsets do not
    // describe this store.
    if (built_offsets_.back() != built_store_->entry_count()) return false;
    return with_ranks ? built_store_->rank_index != nullptr && built_store_->weights.empty()
                      : built_store_->computes_weights();
}

std::shared_ptr<std::vector<DocId>> Base::built_docs_to_edit() const {
    // A null shared pointer has a use count of 0, so this test also guards the dereferences. Both
    // the store and its document ids must have a single owner, or an edit in place would change
    // what another holder reads.
    if (pending_edit_ == nullptr || built_store_.use_count() != 1 || built_store_->docs.use_count() != 1) return nullptr;
    return built_store_->docs->sole_vector();
}

// Applies the same ownership test to the rank index.
std::shared_ptr<std::vector<DocId>> Base::built_ranks_to_edit() const {
    if (pending_edit_ == nullptr || built_store_.use_count() != 1 || built_store_->rank_index.use_count() != 1)
        return nullptr;
    return built_store_->rank_index->ranks.sole_vector();
}

// The columns share one listed store and differ in their range and absent rule. The absent rules
// are moved out of `columns`, so the caller's vector is spent afterwards.
void Base::store_columns(std::uint64_t n, const std::shared_ptr<const ListedStore>& listed,
                         std::vector<TermColumn>& columns) {
    for (TermColumn& term : columns) {
        WeightColumn column;
        column.length = n;
        column.absent = std::move(term.absent);
        column.listed = listed;
        column.listed_begin = term.begin;
        column.listed_end = term.end;
        // A store ranked here has ranks that are its documents': its range
        // needs no pass over the weights.
        if (term.summary != nullptr)
            apply_summary(*term.summary, column);
        else if (listed && listed->rank_index && listed->weights.empty() && !listed->computes_weights())
            summarize_ranked(column);
        else
            summarize_listed(column);
        // Replaces the columns of the given terms alone; other columns stay, which is why fit()
        // empties tf before the weight step.
        tf_.set(term.id, std::move(column));
    }
}

// Interning may add terms to the vocabulary, so setting a table by name can enlarge it. Existing
// ids are kept.
TermValues Base::table_from(const TermTableInput& input) {
    TermValues table;
    for (const auto& [term, value] : input) table.set(vocabulary_.intern(term), value);
    return table;
}

TermValues Base::table_from(const OrderedTermValues& input) {
    TermValues table;
    for (const auto& [term, value] : input) table.set(vocabulary_.intern(term), value);
    return table;
}

namespace {

template <class Documents>
FreqStore counts_into(Vocabulary& vocabulary, const Documents& input) {
    FreqStore store;
    for (const auto& counts : input) {
        for (const auto& [term, count] : counts) store.add_entry(vocabulary.intern(term), count);
        // Closes the document even if it had no terms, so that positions match the input: {a:2},
        // {}, {b:1} gives three documents, the second without entries.
        store.end_document();
    }
    return store;
}

}  // namespace

FreqStore Base::counts_from(const CountsInput& input) { return counts_into(vocabulary_, input); }
FreqStore Base::counts_from(const OrderedCounts& input) { return counts_into(vocabulary_, input); }

void Base::set_tf_table(const WeightsInput& tf) {
    forget_fit();
    // Built aside, so a failure while converting a column leaves the old tf in place, although the
    // fit is already forgotten.
    WeightTable table;
    for (const auto& [term, weights] : tf) table.set(vocabulary_.intern(term), compress_column(weights));
    tf_ = std::move(table);
}

// ---- queries ----

bool Base::needs_idf_entries(const TokenBatch& queries) const {
    // Besides looking for missing idf entries, this checks column lengths for the scoring that
    // follows; resolve_queries does not check them again.
    const std::uint64_t n = doc_n_;
    bool missing = false;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        queries.for_each_token(q, [&](std::string_view token) {
            const TermId id = vocabulary_.find(token);
            const WeightColumn* column = id == kNoTerm ? nullptr : tf_.find(id);
            // Unknown tokens and terms without a column contribute nothing to a query and are
            // skipped.
            if (column == nullptr) return;
            if (column->length < n)
                throw std::invalid_argument("The weight list of term '" + std::string(token) + "' in 'tf' holds " +
                                            std::to_string(column->length) + " values, fewer than the " +
                                            std::to_string(n) + " documents of the model.");
            // The scan goes on after the first missing entry so that the remaining columns are
            // still checked.
            missing |= n > 0 && !idf_.contains(id);
        });
    }
    return missing;
}

// Expects the lock held alone. The zeros it enters do not forget the fit: an update's fit() clears
// idf and derives it anew.
void Base::enter_idf_entries(const TokenBatch& queries) {
    // Checked again: the model may have changed while no lock was held.
    if (!needs_idf_entries(queries)) return;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        queries.for_each_token(q, [&](std::string_view token) {
            const TermId id = vocabulary_.find(token);
            // A term of tf missing from idf reads as 0.0 and is entered, as
            // the dense loop over N documents does (never when N is 0).
            if (id != kNoTerm && tf_.contains(id)) idf_.get_or_insert_zero(id);
        });
    }
}

// The results point into tf_, so they are valid only while the lock is held.
std::vector<std::vector<QueryTerm>> Base::resolve_queries(const TokenBatch& queries) const {
    const std::uint64_t n = doc_n_;
    std::vector<std::vector<QueryTerm>> resolved(queries.size());
    // Still returns one empty list per query, so results stay aligned with the batch.
    if (n == 0) return resolved;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        queries.for_each_token(q, [&](std::string_view token) {
            const TermId id = vocabulary_.find(token);
            const WeightColumn* column = id == kNoTerm ? nullptr : tf_.find(id);
            // A repeated token is entered again: the query a a b resolves to three entries, two of
            // them for a.
            if (column != nullptr) resolved[q].push_back({column, idf_.get(id)});
        });
    }
    return resolved;
}

// Alternates between a shared attempt and an exclusive repair until the attempt finds nothing
// missing. `use` runs once, in the successful attempt, so callers may fill their results in it
// without resetting them.
void Base::with_resolved_queries(const TokenBatch& queries,
                                 const std::function<void(const std::vector<std::vector<QueryTerm>>&)>& use) {
    for (;;) {
        {
            std::shared_lock<ModelLock> reading(lock_);
            if (!needs_idf_entries(queries)) {
                use(resolve_queries(queries));
                return;
            }
        }
        // The shared lock has been released by now; asking for the lock alone while still holding
        // it shared would deadlock. Another thread may change the model in between, so the loop
        // checks afresh.
        std::unique_lock<ModelLock> writing(lock_);
        enter_idf_entries(queries);
    }
}

namespace {

// Queries a thread takes at a time: enough to make handing them out cheap,
// few enough to keep every thread busy to the end of a batch.
constexpr std::size_t kQueriesPerChunk = 8;

}  // namespace

ScoreBatch Base::get_scores(const TokenBatch& queries) {
    ScoreBatch scores;
    with_resolved_queries(queries, [&](const std::vector<std::vector<QueryTerm>>& resolved) {
        scores.doc_count = doc_n_;
        // Sized before the threads start; each then writes only the rows of its own chunk and
        // needs no further locking.
        scores.queries.resize(resolved.size());
        parallel_chunks(resolved.size(), kQueriesPerChunk, [&](std::size_t begin, std::size_t end) {
            auto scratch = scratch_.borrow();
            for (std::size_t q = begin; q < end; ++q) {
                (*scratch).sparse.evaluate(doc_n_, resolved[q]);
                (*scratch).sparse.sparse_scores(scores.queries[q]);
            }
        });
    });
    return scores;
}

bool Base::get_scores_into(const TokenBatch& queries, std::uint64_t doc_count, double* out) {
    bool sized = false;
    with_resolved_queries(queries, [&](const std::vector<std::vector<QueryTerm>>& resolved) {
        // Compared under the same lock that covers the scoring, so the model cannot change size
        // between the check and the writes.
        sized = doc_n_ == doc_count;
        if (!sized) return;
        parallel_chunks(resolved.size(), kQueriesPerChunk, [&](std::size_t begin, std::size_t end) {
            // Rows lie back to back: with 1000 documents, query 2 starts at out + 2000.
            for (std::size_t q = begin; q < end; ++q) dense_scores(doc_n_, resolved[q], out + q * doc_n_);
        });
    });
    return sized;
}

// Selection runs in parallel, but `emit` is called on the calling thread, in query order and with
// the shared lock still held. It must therefore not call members that take the lock.
void Base::for_each_top(const TokenBatch& queries, std::uint64_t n, TopNStrategy strategy,
                        const std::function<void(bool, std::vector<double>&, std::vector<std::uint64_t>&)>& emit,
                        const AllowMask* allow) {
    with_resolved_queries(queries, [&](const std::vector<std::vector<QueryTerm>>& resolved) {
        // The arguments are checked in here because the document count may change until the lock
        // is held.
        if (doc_n_ < n) throw std::out_of_range("Parameter 'n' exceeds the document length.");
        if (allow != nullptr && allow->doc_count != doc_n_)
            throw std::invalid_argument("Parameter 'allow' holds " + std::to_string(allow->doc_count) +
                                        " flags per query, but the model holds " + std::to_string(doc_n_) +
                                        " documents; give one flag per document.");
        if (allow != nullptr && allow->rows != 1 && allow->rows != resolved.size())
            throw std::invalid_argument("Parameter 'allow' holds " + std::to_string(allow->rows) + " rows for " +
                                        std::to_string(resolved.size()) +
                                        " queries; give one row per query, or one flag per document for all.");
        // One filter for every query is prepared once; a row per query, by
        // the thread that selects it.
        std::optional<AllowedDocs> shared;
        if (allow != nullptr && allow->rows == 1) shared.emplace(allow->row(0), doc_n_);
        // Each query is selected by one thread, on its own scratch; the
        // results are handed on in query order.
        std::vector<TopOfQuery> tops(resolved.size());
        // Bytes rather than vector<bool>, whose packed bits would make threads that write
        // neighbouring queries race.
        std::vector<std::uint8_t> applied(resolved.size());
        parallel_chunks(resolved.size(), kQueriesPerChunk, [&](std::size_t begin, std::size_t end) {
            auto scratch = scratch_.borrow();
            for (std::size_t q = begin; q < end; ++q) {
                std::optional<AllowedDocs> own;
                if (allow != nullptr && !shared) own.emplace(allow->row(q), doc_n_);
                // Stays null without a mask, which means no filter.
                const AllowedDocs* allowed = shared ? &*shared : own ? &*own : nullptr;
                applied[q] = top_n(*scratch, doc_n_, resolved[q], n, strategy, tops[q].first, tops[q].second, allowed);
            }
        });
        for (std::size_t q = 0; q < tops.size(); ++q) emit(applied[q] != 0, tops[q].first, tops[q].second);
    });
}

TopK Base::get_topk_allowed(const TokenBatch& queries, std::uint64_t n, const AllowMask* allow) {
    TopK result;
    for_each_top(
        queries, n, TopNStrategy::automatic,
        [&](bool, std::vector<double>& scores, std::vector<std::uint64_t>& indices) {
            // for_each_top has no further use for the vectors it passes, so they are moved instead
            // of copied.
            result.scores.push_back(std::move(scores));
            result.indices.push_back(std::move(indices));
        },
        allow);
    return result;
}

std::vector<std::optional<TopOfQuery>> Base::get_topk_with(const TokenBatch& queries, std::uint64_t n,
                                                            TopNStrategy strategy, const AllowMask* allow) {
    std::vector<std::optional<TopOfQuery>> result;
    for_each_top(
        queries, n, strategy,
        [&](bool applied, std::vector<double>& scores, std::vector<std::uint64_t>& indices) {
            // The empty entry is added first, so a query the strategy does not apply to still
            // occupies its position.
            result.emplace_back();
            if (applied) result.back() = TopOfQuery(std::move(scores), std::move(indices));
        },
        allow);
    return result;
}

std::vector<std::vector<std::string>> Base::get_topk_docs_allowed(const TokenBatch& queries,
                                                          const std::vector<std::string>& docs, std::uint64_t n,
                                                          const AllowMask* allow) {
    std::vector<std::vector<std::string>> result;
    for_each_top(queries, n, TopNStrategy::automatic,
                 [&](bool, std::vector<double>&, std::vector<std::uint64_t>& indices) {
                     std::vector<std::string> selected;
                     selected.reserve(indices.size());
                     for (const std::uint64_t index : indices) {
                         // Checked per selected document: a `docs` shorter than the model passes
                         // as long as no selected index lies beyond it. With 3 texts, selecting
                         // document 5 throws.
                         if (index >= docs.size())
                             throw std::out_of_range("Parameter 'docs' holds " + std::to_string(docs.size()) +
                                                     " documents, but document " + std::to_string(index) +
                                                     " was selected.");
                         selected.push_back(docs[index]);
                     }
                     result.push_back(std::move(selected));
                 },
                 allow);
    return result;
}

// ---- model files: the members every model file shares ----

void Base::add_statistics(ModelRecord& record, bool with_avgdl) const {
    // One set of names serves the four tables, whose entries are stored by term id.
    const TermNames names = vocabulary_.names();
    record.emplace_back("dl", dl_);
    if (with_avgdl) record.emplace_back("avgdl", avgdl);
    record.emplace_back("doc_n", doc_n_);
    record.emplace_back("freq", FreqCopy{names, freq_});
    record.emplace_back("df", TermValuesCopy{names, df_});
    record.emplace_back("tf", WeightTableCopy{names, tf_});
    record.emplace_back("idf", TermValuesCopy{names, idf_});
}

void Base::add_options(ModelRecord& record) const {
    // The alternative is named explicitly so that the value is stored as a bool.
    if (counts) record.emplace_back("counts", SavedValue(std::in_place_type<bool>, true));
    if (analyzer) record.emplace_back("analyzer", analyzer);
}

// The returned key refers to this model and to `table`, so it must not outlive them.
FileKey Base::table_key(const char* name, TermValues& table) {
    return file_key<OrderedTermValues>(name, [this, &table](OrderedTermValues&& values) {
        forget_fit();
        table = table_from(values);
    });
}

// Columns are moved in without being compressed again, and tf is replaced only after the whole
// table has been built.
FileKey Base::tf_key() {
    return file_key<OrderedColumns>("tf", [this](OrderedColumns&& columns) {
        WeightTable table;
        for (auto& [term, column] : columns) table.set(vocabulary_.intern(term), std::move(column));
        forget_fit();
        tf_ = std::move(table);
    });
}

// The keys follow the order in which add_statistics writes them. The tables arrive by term name,
// so reading them interns terms as they come.
void Base::add_statistics_keys(std::vector<FileKey>& keys, bool with_avgdl) {
    // A model file's counts are checked by the first update.
    keys.push_back(file_key<std::vector<std::uint64_t>>("dl", [this](std::vector<std::uint64_t>&& dl) { set_dl(std::move(dl)); }));
    // Stored as the file states it, not derived again from dl.
    if (with_avgdl) keys.push_back(file_key<double>("avgdl", [this](double value) { avgdl = value; }));
    keys.push_back(file_key<std::uint64_t>("doc_n", [this](std::uint64_t n) { set_doc_n(n); }));
    keys.push_back(file_key<OrderedCounts>("freq", [this](OrderedCounts&& counts) {
        forget_fit();
        freq_ = counts_from(counts);
    }));
    keys.push_back(table_key("df", df_));
    keys.push_back(tf_key());
    keys.push_back(table_key("idf", idf_));
}

// ---- index files ----

void Base::save_index(IndexFileWriter& file) {
    // Classes add their own arrays and settings by overriding save_arrays and describe, which are
    // called from here.
    save_arrays(file);
    IndexMetadata metadata;
    describe(metadata);
    for (auto& [key, value] : metadata) file.set_metadata(key, std::move(value));
    // Apart from the settings: a file analyzed by other versions still loads.
    if (analyzer) file.set_metadata("analyzer_versions", text::Analyzer::versions_json());
}

void Base::load_index(const IndexFileReader& file) {
    // Has to come first: unread_arrays reports what this call left over, and describe reads the
    // members it fills. A refusal further down leaves those members filled.
    load_arrays(file);
    // Whatever the file holds beyond what this class reads and describes
    // belongs to another model: a file whose class was changed, say.
    const std::vector<std::string> unread = file.unread_arrays();
    if (!unread.empty())
        throw std::invalid_argument("Index file: array '" + unread.front() + "' is no part of a model of the stored class.");
    IndexMetadata metadata;
    describe(metadata);
    // The settings are described anew from the loaded members and compared as text; a file whose
    // arrays hold 3 terms must state '3'.
    for (const auto& [key, value] : metadata) {
        const std::string& stated = file.metadata(key);
        if (stated != value)
            throw std::invalid_argument("Index file: metadata '" + key + "' is '" + stated + "', but the arrays hold '" +
                                        value + "'.");
    }
    // The loop above catches settings that disagree; this one catches extra keys. The exempted
    // keys belong to the file itself and are not produced by describe.
    for (const auto& [key, value] : file.all_metadata())
        if (metadata.count(key) == 0 && key != "format" && key != "version" && key != "class" && key != "checksum" &&
            key != "analyzer_versions")
            throw std::invalid_argument("Index file: metadata '" + key + "' is no part of a model of the stored class.");
}

void Base::save_arrays(IndexFileWriter& file) {
    write_vocabulary(file, vocabulary_);
    // Single numbers are stored as arrays of one element, which load_arrays reads back with
    // scalar().
    file.add_owned("doc_n", std::vector<std::uint64_t>{doc_n_});
    file.add_owned("avgdl", std::vector<double>{avgdl});
    file.add_view("dl", dl_);
    write_term_values(file, "df", df_);
    write_term_values(file, "idf", idf_);
    write_weight_table(file, "tf", tf_);
    write_freq(file, "freq", freq_);
}

void Base::load_arrays(const IndexFileReader& file) {
    // A file's counts are checked by the first update.
    forget_fit();
    // Read first because its size is passed to the readers of the term tables.
    vocabulary_ = read_vocabulary(file);
    const std::size_t terms = vocabulary_.size();
    doc_n_ = file.scalar<std::uint64_t>("doc_n");
    avgdl = file.scalar<double>("avgdl");
    dl_ = file.vector<std::uint64_t>("dl");
    df_ = read_term_values(file, "df", terms);
    idf_ = read_term_values(file, "idf", terms);
    tf_ = read_weight_table(file, "tf", terms);
    freq_ = read_freq(file, "freq", terms);
    // Files written before the option hold no key: they weigh presence.
    counts = file.has_metadata("counts");
    if (counts && file.metadata("counts") != "true")
        throw std::invalid_argument("Index file: metadata 'counts' is '" + file.metadata("counts") +
                                    "'; a counts model states 'true', a presence model states nothing.");
}

// Used in both directions: save_index writes these entries and load_index demands them. A key
// added here, or a value formatted differently, therefore changes which files load.
void Base::describe(IndexMetadata& metadata) {
    metadata["documents"] = std::to_string(doc_n_);
    metadata["terms"] = std::to_string(vocabulary_.size());
    metadata["columns"] = std::to_string(tf_.size());
    if (counts) metadata["counts"] = "true";
    if (analyzer) metadata["analyzer"] = analyzer->settings_json();
}

}  // namespace rankvane
