#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "index/CountWeights.h"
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
    // Whether a fit or update holds the counts store's documents and counts
    // packed in blocks: about a third less memory for counts models, with
    // queries as fast; an update edits the packed lists a block at a time.
    bool pack_count_postings = true;
    // The same for presence stores, whose counts are all one: their
    // documents packed in blocks, their weights still one per document, the
    // long lists also kept unpacked as documents (kept_list_share). Off: on
    // IMDB it saves a tenth of BM25's memory and a fifth of its file, but
    // top-10 on Debian titles ran 0.92x the build before the compact engine
    // and 0.90x unpacked lists (the lists its queries read are mostly too
    // short to keep).
    bool pack_presence_postings = false;
    // A packed store also keeps its lists of at least one document in this
    // many unpacked (0: none): a counts store with their weights, 12 bytes an
    // entry of those lists, which brings queries back to the speed of weights
    // stored per entry; a presence store their documents alone, 4 bytes an
    // entry, its weights being per document.
    std::size_t kept_list_share = kKeptListShare;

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

    // Fills tf for every term of df from formula(x, doc_value(dl)), with x
    // the term's presence (1.0 or 0.0), or its count with counts, and dl the
    // document's length. Count weights are computed where they are read,
    // through the same formula.
    template <class DocValue>
    void set_presence_weights(CountFormula formula, DocValue doc_value);

private:
    // Per-document weights are cheap: only large chunks pay for a thread.
    static constexpr std::size_t kDocumentsPerChunk = 1 << 16;
    static constexpr std::size_t kPostingsPerChunk = 1 << 16;

    // `added`: the added documents' own postings when `postings` were edited
    // from the last build's by an update, else null.
    void store_presence_columns(std::uint64_t n, Postings postings, std::vector<double> present,
                                const std::vector<double>& absent, const Postings* added);
    void store_count_columns(std::uint64_t n, Postings postings, CountFormula formula, std::vector<double> doc_values,
                             const std::vector<double>& absent, const Postings* added);
    // The postings of the pending edit's added documents (ids from 0; none
    // for a removal), over every term of the vocabulary.
    Postings added_postings() const;
    // The update's edit of a packed counts store, packed again list by list;
    // false, with nothing done, when an added count is past 16 bits (then
    // every weight is stored, from unpacked postings).
    bool store_edited_packed_counts(std::uint64_t n, CountFormula formula, std::vector<double>& doc_values,
                                    const std::vector<double>& absent);
    // The update's edit of a packed presence store, packed again list by
    // list, with its rank index edited (or built afresh) over the new lists.
    void store_edited_packed_presence(std::uint64_t n, std::vector<double> present, const std::vector<double>& absent);
    // tf's columns over `listed`, kept as the build the next update edits.
    // `summaries`: each list's range, when the store's build found them.
    void store_built_columns(std::uint64_t n, Postings postings, std::shared_ptr<const ListedStore> listed,
                             const std::vector<double>& absent, const std::vector<ListedSummary>& summaries = {});
};

template <class DocValue>
void PresenceModel::set_presence_weights(CountFormula formula, DocValue doc_value) {
    const std::uint64_t n = documents_to_weight();
    std::vector<double> values(n);
    std::vector<double> present(counts ? 0 : n);
    std::vector<double> absent(n);
    parallel_chunks(n, kDocumentsPerChunk, [&](std::size_t begin, std::size_t end) {
        formula.dispatch([&](auto weight) {
            for (std::size_t doc = begin; doc < end; ++doc) {
                const double value = doc_value(static_cast<double>(dl_[doc]));
                values[doc] = value;
                if (!counts) present[doc] = weight(1.0, value);
                absent[doc] = weight(0.0, value);
            }
        });
    });
    // An update edits the postings of the last build; a fit transposes freq.
    const bool editing = can_edit_built_postings(!counts);
    if (editing && counts && built_store_->packed && pack_count_postings &&
        store_edited_packed_counts(n, formula, values, absent))
        return;
    if (editing && !counts && built_store_->packed && pack_presence_postings) {
        store_edited_packed_presence(n, std::move(present), absent);
        return;
    }
    // The edits below read the old documents and counts whole: unpack them once.
    if (editing && built_store_->packed) built_store_ = unpacked_store(*built_store_);
    Postings added;
    // Counts are edited after the postings, and a removal reads the old
    // ones: a counts build's postings are edited in place for additions only.
    const bool docs_in_place = !counts || pending_edit_ == nullptr || pending_edit_->removed == nullptr;
    Postings postings = editing ? edited_postings(built_offsets_, built_store_->docs->data(), *pending_edit_,
                                                  vocabulary_.size(), added,
                                                  docs_in_place ? built_docs_to_edit() : nullptr)
                                : presence_postings(freq_, n);
    if (!counts) {
        store_presence_columns(n, std::move(postings), std::move(present), absent, editing ? &added : nullptr);
        return;
    }
    store_count_columns(n, std::move(postings), formula, std::move(values), absent, editing ? &added : nullptr);
}

}  // namespace rankvane
