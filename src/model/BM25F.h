#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/Base.h"

namespace rankvane {

using FieldCorpus = std::vector<CountedCorpus>;
using Record = std::unordered_map<std::string, std::string>;
using CountsPerField = std::vector<CountsInput>;

// BM25F: per-field length-normalised presences, weighted by field and summed,
// then saturated with k; idf counts the fields that hold a term.
class BM25F : public Base {
public:
    void set_model(FieldCorpus corpus, double k, std::vector<double> b, std::vector<double> w);
    void set_tf(std::uint64_t field_n, double k, std::vector<double> b, std::vector<double> w);
    void set_idf();
    // add_documents with one corpus per field, all of the same documents.
    std::uint64_t add_field_documents(FieldCorpus corpus);
    std::vector<std::vector<Record>> get_topk_docs(const TokenBatch& queries, const std::vector<Record>& docs,
                                                   std::uint64_t n) {
        return get_topk_docs_allowed(queries, docs, n, nullptr);
    }
    std::vector<std::vector<Record>> get_topk_docs_allowed(const TokenBatch& queries, const std::vector<Record>& docs,
                                                           std::uint64_t n, const AllowMask* allow);
    std::optional<ModelRecord> save_record() override;
    std::vector<FileKey> file_keys() override;
    std::size_t memory_usage() const override;

    // Sharded fits (model/Shard.cpp): the counts per field, and weights
    // from the per-field statistics of the whole corpus. total_df counts the
    // fields whose vocabulary holds the term in any shard.
    ShardCounts shard_counts() const override;
    void weigh_shard(const CorpusStatistics& corpus);

    TermValuesCopy get_total_df() const { return copy_of(total_df_); }
    void set_total_df(const TermTableInput& total_df) {
        forget_fit();
        total_df_ = table_from(total_df);
    }
    FieldFreqCopy get_field_freq() const { return {vocabulary_.names(), field_freq_}; }
    void set_field_freq(const CountsPerField& field_freq);

    // Writes that an update could not edit from: the next one checks the
    // counts and weighs from scratch.
    void set_field_dl(std::vector<std::vector<std::uint64_t>> lengths) {
        forget_fit();
        field_dl = std::move(lengths);
    }
    void set_field_avgdl(std::vector<double> averages) {
        forget_fit();
        field_avgdl = std::move(averages);
    }

    double k = 0.0;
    std::vector<double> b;
    std::vector<double> w;
    std::vector<std::vector<std::uint64_t>> field_dl;
    std::vector<double> field_avgdl;

protected:
    void delete_flagged(const std::vector<std::uint8_t>& removed) override;
    void forget_fit() override;
    void save_arrays(IndexFileWriter& file) override;
    void load_arrays(const IndexFileReader& file) override;
    void describe(IndexMetadata& metadata) override;

private:
    // One field's postings, and their counts with counts (in two bytes, or
    // as doubles where one is past them).
    struct FieldPostings {
        Postings postings;
        std::vector<std::uint16_t> counts;
        std::vector<double> large_counts;
    };
    // The weights of tf from each field's postings, with the parameters given.
    void weigh_fields(const std::vector<FieldPostings>& fields, double k, const std::vector<double>& b,
                      const std::vector<double>& w);
    // Whether an update may edit built_fields_ rather than check the counts
    // and transpose every field again.
    bool can_edit_fields() const;
    // The statistics, postings and weights after `edits` (one per field),
    // whose added documents are already counted in the model's vocabulary:
    // equal, bit for bit, to a fit of the edited counts.
    void apply_field_edits(const std::vector<DocumentEdit>& edits,
                           const std::vector<std::vector<std::uint64_t>>& added_lengths);
    void check_field_counts() const;
    // set_model on these counts and lengths, with the model's parameters.
    void refit_fields(std::vector<FreqStore> freqs, std::vector<std::vector<std::uint64_t>> lengths);
    // Counts as assigned, or as read from a file in its order.
    template <class FieldCounts>
    void store_field_freq(const FieldCounts& field_freq);
    void check_weighting_inputs(std::uint64_t field_n, const std::vector<double>& b,
                                const std::vector<double>& w) const;

    TermValues total_df_;
    std::vector<TermValues> field_df_;
    std::vector<FreqStore> field_freq_;
    // Every field's postings as the last fit or update weighed them, while
    // fit_counts_ holds.
    std::vector<FieldPostings> built_fields_;
};

}  // namespace rankvane
