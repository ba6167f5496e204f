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

// Per term, the documents where some field that holds it (by field_df)
// lists it, ascending, and per field its count there, parallel to them:
// 0 where the field lacks the term. With presence weights a count is 1
// wherever the field lists the term. tf's store shares the documents.
template <class Count>
struct MergedFields {
    Postings postings;
    std::vector<std::vector<Count>> counts;
};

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
    // The weights of tf from the first `field_n` fields, with the parameters given.
    // `weights`: a vector to write them into, or null.
    template <class Count>
    void weigh_merged(const MergedFields<Count>& merged, std::size_t field_n, double k, const std::vector<double>& b,
                      const std::vector<double>& w, std::shared_ptr<std::vector<double>> weights);
    // The kept fields after `edits` (one per field, their counts already
    // edited), weighed again.
    template <class Count>
    void edit_merged(MergedFields<Count>& built, const std::vector<DocumentEdit>& edits);
    void edit_built_fields(const std::vector<DocumentEdit>& edits);
    // Whether an update may edit the kept fields rather than check the counts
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
    // Every field's counts as the last fit or update weighed them, while
    // fit_counts_ holds: in two bytes with counts, as presences otherwise.
    MergedFields<std::uint16_t> built_counts_;
    MergedFields<std::uint8_t> built_presence_;
};

}  // namespace rankvane
