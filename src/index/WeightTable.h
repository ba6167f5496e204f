#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "index/CountWeights.h"
#include "index/FreqStore.h"
#include "index/PackedPostings.h"
#include "index/SharedArray.h"
#include "index/Vocabulary.h"

namespace rankvane {

// The value a weight column takes at the documents it does not list: one fill
// value, except at a few documents. Shared by every column of a fitted model,
// so documents that lack a term (empty ones included) cost nothing per term.
struct AbsentRule {
    double fill = 0.0;
    std::vector<DocId> exception_docs;  // ascending
    std::vector<double> exception_values;
};

// Documents in order of decreasing weight (ties by ascending document), and
// each term's postings in that order, as ranks. When the weight of a listed
// entry depends on the document alone, every posting list read in rank order
// is also read in order of decreasing weight: top-n can stop early.
// Documents whose weight is not a finite non-negative number (an empty
// document under TF-IDF) cannot be ordered so: they come after `ranked_count`
// and are scored apart.
struct RankIndex {
    SharedArray<DocId> doc_of_rank;
    SharedArray<double> weight_of_rank;
    SharedArray<DocId> ranks;  // parallel to the store's docs, sorted per term
    std::size_t ranked_count = 0;
    SharedArray<DocId> unranked_docs;  // ascending
};

// Entries per block of a store's block maxima. A block of entries runs from
// a multiple of this, whatever column it falls in: a block that two columns
// share bounds both, a little more loosely.
constexpr std::size_t kBlockMaxEntries = 64;

// The longest lists of a packed store, also kept unpacked: nearly every
// entry a query reads lies in a few long lists, and reading plain arrays is
// faster than decoding blocks (and dividing). Where weights are computed
// they are kept too, from the store's formula, so each is the double a query
// would compute; a presence store's lists keep their documents alone (their
// weights are weight_by_doc's), and `weights` stays empty.
struct KeptLists {
    std::vector<std::uint32_t> lists;  // ascending
    std::vector<std::uint64_t> starts;  // per kept list, where its entries start in docs and weights
    std::vector<DocId> docs;
    std::vector<double> weights;

    // The index of `list` in `lists`, or lists.size() when it is not kept.
    std::size_t find(std::size_t list) const {
        const auto found = std::lower_bound(lists.begin(), lists.end(), list);
        if (found == lists.end() || *found != list) return lists.size();
        return static_cast<std::size_t>(found - lists.begin());
    }
    std::size_t memory_bytes() const {
        return sizeof(KeptLists) + lists.capacity() * sizeof(std::uint32_t) +
               starts.capacity() * sizeof(std::uint64_t) + docs.capacity() * sizeof(DocId) +
               weights.capacity() * sizeof(double);
    }
};

// Lists holding at least one document in this many are kept. On IMDB's
// 50,000 reviews that is 82 lists, 28% of the entries and 91% of the entries
// its queries read.
constexpr std::size_t kKeptListShare = 4;

// Listed (document, weight) entries, shared by the columns of one table build.
// Weights are stored per entry, or per document when they depend on the
// document alone (then every column reads the same vector), or computed from
// each entry's count and a value of its document by a model's formula. The
// arrays may be views of a mapped index file.
// A fitted store may hold its documents (and counts) packed instead of
// `docs` and `counts` (then both are empty); its entries are read in order,
// block by block, never one at a time. A packed store's weights are
// weight_by_doc's when it has one (presence, whose counts are all one), else
// computed from the counts.
struct ListedStore {
    std::shared_ptr<const SharedArray<DocId>> docs;
    SharedArray<double> weights;
    SharedArray<double> weight_by_doc;
    std::shared_ptr<const RankIndex> rank_index;  // only with weight_by_doc
    // Computed weights: formula(counts[entry], doc_values[doc]).
    SharedArray<std::uint16_t> counts;
    std::shared_ptr<const PackedPostings> packed;
    SharedArray<double> doc_values;
    CountFormula formula;
    // Per block of kBlockMaxEntries entries (per packed block when packed), a
    // float at or above every weight of the block (+inf where one is NaN),
    // for skipping blocks under a threshold; only where weights vary per entry.
    SharedArray<float> block_max;

    // The longest packed lists, kept unpacked.
    std::shared_ptr<const KeptLists> kept;

    // Whether `packed` holds presence lists (counts all one), weighed by
    // weight_by_doc, which a store over no documents leaves empty.
    bool packed_presence = false;

    bool computes_weights() const { return !counts.empty() || (packed != nullptr && !packed_presence); }
    std::size_t entry_count() const { return packed ? packed->entries() : docs->size(); }

    // Not for packed stores.
    double weight_of(std::size_t entry) const {
        if (!weights.empty()) return weights[entry];
        const DocId doc = (*docs)[entry];
        if (computes_weights()) return formula(counts[entry], doc_values[doc]);
        return weight_by_doc[doc];
    }

    // Calls visit(doc, count) for the entries [begin, end) of a packed store.
    template <class Visit>
    void for_each_packed(std::size_t begin, std::size_t end, Visit visit) const;
    // Calls weigh(weight) with a callable weight(count, doc) giving a packed
    // entry's weight, of one form chosen here, outside the caller's loop.
    template <class Weigh>
    void dispatch_packed_weight(Weigh weigh) const {
        if (packed_presence) {
            const double* by_doc = weight_by_doc.data();
            weigh([by_doc](std::uint32_t, DocId doc) { return by_doc[doc]; });
            return;
        }
        const double* values = doc_values.data();
        formula.dispatch([&](auto formula) {
            weigh([formula, values](std::uint32_t count, DocId doc) { return formula(count, values[doc]); });
        });
    }
};

template <class Visit>
void ListedStore::for_each_packed(std::size_t begin, std::size_t end, Visit visit) const {
    if (begin >= end) return;
    const std::size_t list = packed->list_of(begin);
    DocId block_docs[PackedPostings::kDocRoom];
    std::uint32_t block_counts[PackedPostings::kEntries];
    for (std::size_t b = packed->block_of(list, begin), last = packed->block_of(list, end - 1); b <= last; ++b) {
        const std::size_t n = packed->decode(b, block_docs, block_counts);
        const std::size_t first = packed->block_begin(list, b);
        const std::size_t from = begin > first ? begin - first : 0;
        const std::size_t to = std::min(n, end - first);
        for (std::size_t i = from; i < to; ++i) visit(block_docs[i], block_counts[i]);
    }
}

// The store's documents and counts unpacked (a copy of any other store),
// for passes that read its arrays whole: writing a file, editing postings.
std::shared_ptr<const ListedStore> unpacked_store(const ListedStore& store);

// One dense list of weights, held as the rule for absent documents plus the
// listed entries that override it.
struct WeightColumn {
    std::uint64_t length = 0;
    std::shared_ptr<const AbsentRule> absent;
    std::shared_ptr<const ListedStore> listed;
    std::size_t listed_begin = 0;
    std::size_t listed_end = 0;
    // Range of the listed weights, for bounding scores when pruning.
    double listed_max = 0.0;
    double listed_min = 0.0;
    bool listed_has_nan = false;
};

// Sets the kept lists of a packed store: those of at least N / share entries
// (none for a share of 0), N the documents its doc_values (or, for presence,
// its weight_by_doc) cover, which must be set first. `unpacked_docs`: the
// store's entries unpacked, when the caller has them, which a presence
// store's kept lists copy instead of decoding the blocks again.
void keep_long_lists(ListedStore& store, std::size_t share = kKeptListShare, const DocId* unpacked_docs = nullptr);

// Sets the block maxima of a store whose weights vary per entry (stored or
// computed); a store of weights per document keeps none.
void build_block_maxima(ListedStore& store);

// Sets the range of the listed weights of `column`.
void summarize_listed(WeightColumn& column);

// The range of one list's weights, as summarize_listed sets it on a column
// over that list.
struct ListedSummary {
    double max = 0.0;
    double min = 0.0;
    bool has_nan = false;
};

// build_block_maxima, plus the summary of every list l of `offsets` (entries
// [offsets[l], offsets[l + 1])) from the same pass, for an unpacked store
// whose weights vary per entry: computed weights are the costly part of a
// fit's or update's tables, so each is computed once. Other stores get their
// maxima alone, and no summaries.
std::vector<ListedSummary> build_block_maxima_and_summaries(ListedStore& store,
                                                            const std::vector<std::uint64_t>& offsets);

// Sets the range of `column`'s listed weights to one found beforehand.
void apply_summary(const ListedSummary& summary, WeightColumn& column);

// summarize_listed for a column of a store whose rank index was built with
// it (its ranks are its documents'): the ranked entries' range is the weight
// of their first and last rank, so only the unranked ones are read.
void summarize_ranked(WeightColumn& column);

// Builds the rule whose fill is the most frequent bit pattern of `values`.
std::shared_ptr<const AbsentRule> make_absent_rule(const std::vector<double>& values);

// Compresses a dense list: its most frequent bit pattern becomes the fill,
// the other entries are listed.
WeightColumn compress_column(const std::vector<double>& values);

// Ranks the documents by weight, when every weight is finite and
// non-negative (documents that are not come last, unranked).
std::shared_ptr<const RankIndex> build_rank_index(const FreqStore& freq, const Postings& postings,
                                                  const std::vector<double>& weight_by_doc);

// The rank index of postings edited by `edit` (edited_postings, with
// `added` the added documents' own), from `old`, the index of the postings
// before it: when the new order restricted to the old documents kept is their
// old order, each term's old ranks map through it in order and the added
// documents' ranks merge in, without reading the counts again. Null when the
// order of the old documents changed: build it afresh then. A removal with
// `in_place`, the vector behind old.ranks held by nothing else, compacts it
// rather than allocating (only once the order is known to hold).
std::shared_ptr<const RankIndex> edited_rank_index(const RankIndex& old, const std::vector<std::uint64_t>& old_offsets,
                                                   const DocumentEdit& edit, const Postings& postings,
                                                   const Postings& added, const std::vector<double>& weight_by_doc,
                                                   std::shared_ptr<std::vector<DocId>> in_place = nullptr);

// Writes the dense list of a column into `out` (resized to its length).
void expand_column(const WeightColumn& column, std::vector<double>& out);

// The weight table `tf`: a column per term id, with its own key set.
class WeightTable {
public:
    const WeightColumn* find(TermId id) const {
        if (id >= slot_of_term_.size() || slot_of_term_[id] == kNoSlot) return nullptr;
        return &columns_[slot_of_term_[id]];
    }
    bool contains(TermId id) const { return find(id) != nullptr; }
    std::size_t size() const { return columns_.size(); }
    void set(TermId id, WeightColumn column);
    void clear();
    void reserve(std::size_t columns) {
        columns_.reserve(columns);
        term_of_slot_.reserve(columns);
    }
    // Stores shared by several columns are counted once.
    std::size_t memory_bytes() const;

    template <class Visit>
    void for_each(Visit visit) const {
        for (std::size_t slot = 0; slot < columns_.size(); ++slot) visit(term_of_slot_[slot], columns_[slot]);
    }

private:
    static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
    std::vector<std::uint32_t> slot_of_term_;
    std::vector<WeightColumn> columns_;
    std::vector<TermId> term_of_slot_;
};

}  // namespace rankvane
