#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "index/Parallel.h"
#include "model/Base.h"

namespace rankvane {

// What the six models that weigh a term by its presence share (TFIDF, BM25,
// BM11, BM15, BM25L, BM25Plus): a weight that depends on the document only
// through its length, hence one weight vector and one absent rule for every
// term, and a model file that holds the parameters, then the statistics.
// With counts, the weight of a listed entry also depends on the term's count
// there, so each entry holds its own.
class PresenceModel : public Base {
public:
    std::optional<ModelRecord> save_record() override;
    std::vector<FileKey> file_keys() override;

protected:
    // Index files: the parameters in file order, as one array.
    void save_arrays(IndexFileWriter& file) override;
    void load_arrays(const IndexFileReader& file) override;
    void describe(IndexMetadata& metadata) override;

    struct Parameter {
        const char* key;
        double* value;
    };
    // The weighting parameters, in file order.
    virtual std::vector<Parameter> parameters() = 0;
    // TF-IDF files hold no avgdl.
    virtual bool saves_avgdl() const { return true; }

    // Fills tf for every term of df from weight(x, dl), with x the term's
    // presence (1.0 or 0.0), or its count with counts, and dl the document's
    // length.
    template <class Weight>
    void set_presence_weights(Weight weight);

private:
    // Per-document weights are cheap: only large chunks pay for a thread.
    static constexpr std::size_t kDocumentsPerChunk = 1 << 16;
    static constexpr std::size_t kPostingsPerChunk = 1 << 16;

    void store_presence_columns(std::uint64_t n, Postings postings, std::vector<double> present,
                                const std::vector<double>& absent);
    void store_count_columns(std::uint64_t n, Postings postings, std::vector<double> weights,
                             const std::vector<double>& absent);
};

template <class Weight>
void PresenceModel::set_presence_weights(Weight weight) {
    const std::uint64_t n = documents_to_weight();
    std::vector<double> present(n);
    std::vector<double> absent(n);
    parallel_chunks(n, kDocumentsPerChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t doc = begin; doc < end; ++doc) {
            const double length = static_cast<double>(dl_[doc]);
            present[doc] = weight(1.0, length);
            absent[doc] = weight(0.0, length);
        }
    });
    Postings postings = presence_postings(freq_, n);
    if (!counts) {
        store_presence_columns(n, std::move(postings), std::move(present), absent);
        return;
    }
    std::vector<double> weights = posting_counts(freq_, postings, n);
    const std::vector<DocId>& docs = *postings.docs;
    parallel_chunks(weights.size(), kPostingsPerChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t e = begin; e < end; ++e) weights[e] = weight(weights[e], static_cast<double>(dl_[docs[e]]));
    });
    store_count_columns(n, std::move(postings), std::move(weights), absent);
}

}  // namespace rankvane
