#include "model/Shard.h"

#include <stdexcept>
#include <string>

#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25F.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/PresenceModel.h"
#include "model/TfIdf.h"

namespace rankvane {

namespace {

// Both callers run this before they write anything, so a throw leaves the model unchanged. BM25F
// passes its own field count, the single-field classes pass 1.
void check_corpus_tables(const CorpusStatistics& corpus, std::size_t fields) {
    if (corpus.avgdl.size() != fields || corpus.df.size() != fields)
        throw std::invalid_argument("Corpus statistics: 'avgdl' and 'df' must hold " + std::to_string(fields) +
                                    " field(s), not " + std::to_string(corpus.avgdl.size()) + " and " +
                                    std::to_string(corpus.df.size()) + ".");
    for (const std::vector<double>& field_df : corpus.df)
        if (field_df.size() != corpus.terms.size())
            throw std::invalid_argument("Corpus statistics: every 'df' must hold one value per term.");
}

// Stops at the shorter of n and the list, so a list shorter than N is never read past its end: n =
// 3 with lengths {4, 6} gives 10.
std::uint64_t length_sum(const std::vector<std::uint64_t>& lengths, std::uint64_t n) {
    std::uint64_t sum = 0;
    for (std::uint64_t d = 0; d < n && d < lengths.size(); ++d) sum += lengths[d];
    return sum;
}

// Runs `set_idf` with N read as the corpus's, then gives the shard its own N
// back: each class's idf formula, written once, serves both.
template <class SetIdf>
void set_corpus_idf(Base& model, std::uint64_t corpus_doc_n, SetIdf set_idf) {
    // With a corpus of 1000 documents and a shard of 250, set_idf sees 1000 and the set_tf that
    // follows sees 250 again. The count is put back on the throwing path too, so N keeps matching
    // the shard's documents.
    const std::uint64_t shard_doc_n = model.get_doc_n();
    model.set_doc_n(corpus_doc_n);
    try {
        set_idf();
    } catch (...) {
        model.set_doc_n(shard_doc_n);
        throw;
    }
    model.set_doc_n(shard_doc_n);
}

}  // namespace

ShardCounts Base::shard_counts() const {
    ShardCounts counts;
    counts.doc_n = doc_n_;
    counts.length_sums.push_back(length_sum(dl_, doc_n_));
    counts.terms = *vocabulary_.names();
    // Filled with zeros and then indexed by term id, so an id that for_each does not visit stays
    // 0.0: three terms with values at ids 0 and 2 give {2, 0, 1} for df 2 and 1.
    std::vector<double> df(counts.terms.size(), 0.0);
    df_.for_each([&](TermId id, double value) { df[id] = value; });
    counts.df.push_back(std::move(df));
    return counts;
}

void Base::adopt_corpus_statistics(const CorpusStatistics& corpus) {
    check_corpus_tables(corpus, 1);
    avgdl = corpus.avgdl[0];
    TermValues df;
    for (std::size_t i = 0; i < corpus.terms.size(); ++i) df.set(vocabulary_.intern(corpus.terms[i]), corpus.df[0][i]);
    df_ = std::move(df);
    // df is no longer the count of this shard's own entries.
    df_counts_freq_ = false;
    forget_weights();
}

void Base::forget_weights() {
    // Weighing sets the idf and tf of the terms it is given: a term the
    // corpus has lost since the shard was last weighed must not keep its own.
    idf_.clear();
    tf_.clear();
}

ShardCounts BM25F::shard_counts() const {
    ShardCounts counts;
    counts.doc_n = doc_n_;
    counts.terms = *vocabulary_.names();
    for (std::size_t i = 0; i < field_df_.size(); ++i) {
        // A field without a length list still contributes a 0, which keeps length_sums and df
        // parallel by field.
        counts.length_sums.push_back(i < field_dl.size() ? length_sum(field_dl[i], doc_n_) : 0);
        std::vector<double> df(counts.terms.size(), 0.0);
        field_df_[i].for_each([&](TermId id, double value) { df[id] = value; });
        counts.df.push_back(std::move(df));
    }
    return counts;
}

void BM25F::weigh_shard(const CorpusStatistics& corpus) {
    check_corpus_tables(corpus, field_df_.size());
    // Ids are looked up once and reused for every field, as all fields share one vocabulary.
    std::vector<TermId> ids(corpus.terms.size());
    for (std::size_t i = 0; i < corpus.terms.size(); ++i) ids[i] = vocabulary_.intern(corpus.terms[i]);
    std::vector<TermValues> field_df(corpus.df.size());
    TermValues total_df;
    for (std::size_t f = 0; f < corpus.df.size(); ++f) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Zeros are skipped so that a field lists only terms it holds, and total_df counts the
            // fields that hold a term: df of 3, 0 and 5 in three fields gives total_df 2.
            if (corpus.df[f][i] == 0.0) continue;
            field_df[f].set(ids[i], corpus.df[f][i]);
            total_df.add(ids[i], 1.0);
        }
    }
    field_avgdl = corpus.avgdl;
    field_df_ = std::move(field_df);
    total_df_ = std::move(total_df);
    forget_weights();
    set_corpus_idf(*this, corpus.doc_n, [this] { set_idf(); });
    set_tf(field_df_.size(), k, b, w);
    // The statistics are the whole corpus's now: an update of this shard
    // alone starts again from its counts.
    forget_fit();
}

void weigh_shard(Base& model, const CorpusStatistics& corpus, const std::vector<double>& log_sums) {
    // Checked first, so that a refused model is left as it was.
    if (dynamic_cast<PresenceModel*>(&model) == nullptr && dynamic_cast<BM25T*>(&model) == nullptr &&
        dynamic_cast<BM25F*>(&model) == nullptr)
        throw std::invalid_argument("Only the eight model classes, TFIDF to BM25F, can be weighed as shards.");
    // BM25F leaves first because its tables are per field, while the path below checks for exactly
    // one.
    if (auto* fields = dynamic_cast<BM25F*>(&model)) return fields->weigh_shard(corpus);
    const std::uint64_t n = corpus.doc_n;
    if (auto* m = dynamic_cast<TFIDF*>(&model)) {
        m->adopt_corpus_statistics(corpus);
        // TFIDF has an idf formula of its own, so it is called through the concrete type. The df
        // it reads was installed by the line before.
        set_corpus_idf(*m, n, [m] { m->set_idf(); });
        return m->set_tf();
    }
    auto* bm25t = dynamic_cast<BM25T*>(&model);
    // Runs before adopt_corpus_statistics, the first call on this path that changes the model.
    if (bm25t != nullptr) bm25t->check_log_sums(corpus, log_sums);
    // Every other class uses the default idf.
    model.adopt_corpus_statistics(corpus);
    if (auto* m = bm25t) {
        set_corpus_idf(*m, n, [m] { m->Base::set_idf(); });
        return m->weigh_shard(corpus, log_sums);
    }
    set_corpus_idf(model, n, [&model] { model.Base::set_idf(); });
    // The parameters are read back from the model, so the shard keeps those of its own fit.
    if (auto* m = dynamic_cast<BM25*>(&model)) return m->set_tf(m->k, m->b);
    if (auto* m = dynamic_cast<BM11*>(&model)) return m->set_tf(m->k);
    if (auto* m = dynamic_cast<BM15*>(&model)) return m->set_tf(m->k);
    if (auto* m = dynamic_cast<BM25L*>(&model)) return m->set_tf(m->k, m->b, m->delta);
    if (auto* m = dynamic_cast<BM25Plus*>(&model)) return m->set_tf(m->k, m->b, m->delta);
    throw std::logic_error("weigh_shard: a presence model of an unknown class.");
}

}  // namespace rankvane
