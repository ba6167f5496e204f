/*
 * Exchanges corpus statistics between a model and Python as plain numbers and vectors. One
 * function hands out a shard's counts under the shared lock; the others take statistics in, to
 * weigh the shard under the exclusive lock or to carry sums through it under the shared one.
 */
#include "python/Shards.h"

#include <pybind11/stl.h>

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "model/BM25T.h"
#include "model/Shard.h"

namespace py = pybind11;

namespace rankvane {

ShardCountsTuple shard_counts_of(Base& model) {
    ShardCounts counts;
    {
        py::gil_scoped_release released;
        std::shared_lock<ModelLock> reading(model.lock());
        counts = model.shard_counts();
    }
    return {counts.doc_n, std::move(counts.length_sums), std::move(counts.terms), std::move(counts.df)};
}

void weigh_shard_with(Base& model, std::uint64_t doc_n, std::vector<double> avgdl, std::vector<std::string> terms,
                      std::vector<std::vector<double>> df, std::vector<double> log_sums) {
    CorpusStatistics corpus{doc_n, std::move(avgdl), std::move(terms), std::move(df)};
    py::gil_scoped_release released;
    std::unique_lock<ModelLock> writing(model.lock());
    weigh_shard(model, corpus, log_sums);
}

// The sums come in, pass through the model and are returned, so one shard's result can serve as
// the next one's input.
std::vector<double> continue_shard_log_sums(Base& model, double avgdl, std::vector<std::string> terms,
                                            std::vector<double> sums) {
    // The pointer form gives null for other models, which are refused before a lock changes hands.
    auto* bm25t = dynamic_cast<BM25T*>(&model);
    if (bm25t == nullptr) throw std::invalid_argument("The ordered pass of sum_log_c is BM25T's alone.");
    CorpusStatistics corpus;
    corpus.avgdl = {avgdl};
    corpus.terms = std::move(terms);
    py::gil_scoped_release released;
    std::shared_lock<ModelLock> reading(model.lock());
    bm25t->continue_log_sums(corpus, sums);
    return sums;
}

}  // namespace rankvane
