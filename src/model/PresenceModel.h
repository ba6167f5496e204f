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
    // presence (1.0 or 0.0) and dl the document's length.
    template <class Weight>
    void set_presence_weights(Weight weight);

private:
    // Per-document weights are cheap: only large chunks pay for a thread.
    static constexpr std::size_t kDocumentsPerChunk = 1 << 16;

    void store_presence_columns(std::uint64_t n, Postings postings, std::vector<double> present,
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
    store_presence_columns(n, presence_postings(freq_, n), std::move(present), absent);
}

}  // namespace rankvane
