#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Base.h"

namespace rankvane {

// BM25T: BM25 whose saturation k is searched per term, by damped Newton
// steps on (g(k) - target)^2 with g(k) = k ln k / (k - 1).
class BM25T : public Base {
public:
    void set_model(CountedCorpus corpus, double k, double b, double eps, std::uint32_t max_iter);
    void set_tf(double k, double b, double eps, std::uint32_t max_iter);
    double compute_optimal_k(const std::string& word, double k, double sum_log_c, double eps,
                             std::uint32_t max_iter) const;
    std::optional<ModelRecord> save_record() override;
    std::vector<FileKey> file_keys() override;
    std::size_t memory_usage() const override;

    // Sharded fits. sum_log_c folds over the documents in
    // corpus order, and floating-point addition is not associative: each
    // shard continues, over its own documents, the running sums (parallel to
    // corpus.terms) that the shard before it hands on.
    void continue_log_sums(const CorpusStatistics& corpus, std::vector<double>& sums) const;
    // Weights of the shard's documents from the corpus's final sums, after
    // adopt_corpus_statistics and the corpus's idf.
    void weigh_shard(const CorpusStatistics& corpus, const std::vector<double>& sums);
    // Throws std::invalid_argument unless `sums` holds one sum per corpus
    // term; checked before a shard changes.
    void check_log_sums(const CorpusStatistics& corpus, const std::vector<double>& sums) const;
    void forget_weights() override;

    TermValuesCopy get_optk_set() const { return copy_of(optk_set_); }
    void set_optk_set(const TermTableInput& optk_set) { optk_set_ = table_from(optk_set); }

    double k = 0.0;
    double b = 0.0;
    double eps = 0.0;
    std::uint32_t max_iter = 0;

protected:
    void refit(CountedCorpus corpus) override;
    void save_arrays(IndexFileWriter& file) override;
    void load_arrays(const IndexFileReader& file) override;
    void describe(IndexMetadata& metadata) override;

private:
    void add_log_sums(const Postings& postings, const std::vector<double>& entry_counts, double avgdl, double b,
                      std::vector<double>& sums) const;
    void weigh_from_log_sums(const Postings& postings, const std::vector<double>& entry_counts, double k, double b,
                             double eps, std::uint32_t max_iter, const std::vector<double>& sums);

    TermValues optk_set_;
};

}  // namespace rankvane
