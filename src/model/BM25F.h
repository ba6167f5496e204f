#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/Base.h"

namespace rankvane {

using FieldCorpus = std::vector<TokenBatch>;
using Record = std::unordered_map<std::string, std::string>;
using CountsPerField = std::vector<CountsInput>;

// BM25F: per-field length-normalised presences, weighted by field and summed,
// then saturated with k; idf counts the fields that hold a term.
class BM25F : public Base {
public:
    void set_model(const FieldCorpus& corpus, double k, std::vector<double> b, std::vector<double> w);
    void set_tf(std::uint64_t field_n, double k, std::vector<double> b, std::vector<double> w);
    void set_idf();
    std::vector<std::vector<Record>> get_topk_docs(const Corpus& queries, const std::vector<Record>& docs,
                                                   std::uint64_t n);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

    TermValuesView get_total_df() const { return {&total_df_, &vocabulary_}; }
    void set_total_df(const TermTableInput& total_df) { total_df_ = table_from(total_df); }
    FieldFreqView get_field_freq() const { return {&field_freq_, &vocabulary_}; }
    void set_field_freq(const CountsPerField& field_freq);

    double k = 0.0;
    std::vector<double> b;
    std::vector<double> w;
    std::vector<std::vector<std::uint64_t>> field_dl;
    std::vector<double> field_avgdl;

private:
    void check_weighting_inputs(std::uint64_t field_n, const std::vector<double>& b,
                                const std::vector<double>& w) const;

    TermValues total_df_;
    std::vector<TermValues> field_df_;
    std::vector<FreqStore> field_freq_;
};

}  // namespace rankvane
