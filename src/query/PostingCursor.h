#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

#include "index/WeightTable.h"
#include "query/Gallop.h"

namespace rankvane {

// A cursor over one term's listed entries, in ascending document order: the
// document it stands at, next, advance-to, the weight there and the bound of
// its block. Strategies read postings through it only, never the store's
// arrays, so the store behind it may change form without them.
class PostingCursor {
public:
    static constexpr DocId kDone = std::numeric_limits<DocId>::max();

    PostingCursor() = default;
    // The entries [begin, end) of `store`.
    PostingCursor(const ListedStore& store, std::size_t begin, std::size_t end)
        : store_(&store), docs_(store.docs->data()), block_max_(store.block_max.data()), position_(begin), end_(end) {
        settle();
    }

    // kDone once past the last entry.
    DocId doc() const { return current_; }
    bool done() const { return current_ == kDone; }
    void next() {
        ++position_;
        settle();
    }
    // To the first entry at or past `target`.
    void advance_to(DocId target) {
        position_ = gallop(docs_, position_, end_, target);
        settle();
    }
    double weight() const { return store_->weight_of(position_); }
    std::size_t remaining() const { return end_ - position_; }

    // Block maxima: blocks of kBlockMaxEntries entries of the store, a float
    // at or above every weight of the block (+inf where one is NaN).
    bool has_block_maxima() const { return !store_->block_max.empty(); }
    std::size_t block() const { return position_ / kBlockMaxEntries; }
    std::size_t last_block() const { return (end_ - 1) / kBlockMaxEntries; }
    float block_max(std::size_t block) const { return block_max_[block]; }
    // The last document of `block` within this cursor's entries.
    DocId last_doc_of_block(std::size_t block) const {
        return docs_[std::min((block + 1) * kBlockMaxEntries, end_) - 1];
    }

    // Calls visit(doc, weight) for every entry from the cursor on, with the
    // form the weights are stored in chosen once, outside the loop: the loop
    // compiles to a plain pass over the arrays. The cursor does not move.
    template <class Visit>
    void for_each(Visit visit) const {
        if (position_ >= end_) return;  // a cursor over nothing has no store
        const ListedStore& store = *store_;
        const DocId* docs = docs_;
        if (!store.weights.empty()) {
            const double* weights = store.weights.data();
            for (std::size_t e = position_; e < end_; ++e) visit(docs[e], weights[e]);
        } else if (store.computes_weights()) {
            const std::uint16_t* counts = store.counts.data();
            const double* doc_values = store.doc_values.data();
            store.formula.dispatch([&](auto weight) {
                for (std::size_t e = position_; e < end_; ++e) {
                    const DocId doc = docs[e];
                    visit(doc, weight(counts[e], doc_values[doc]));
                }
            });
        } else {
            const double* weight_by_doc = store.weight_by_doc.data();
            for (std::size_t e = position_; e < end_; ++e) {
                const DocId doc = docs[e];
                visit(doc, weight_by_doc[doc]);
            }
        }
    }

    // Calls found(index, weight) for each of the ascending `targets` that
    // the cursor lists, moving through its entries in one forward pass:
    // stepping one entry at a time (`merge`) or galloping.
    template <class Targets, class Found>
    void for_each_listed(const Targets& targets, bool merge, Found found) {
        for (std::size_t t = 0; t < targets.size() && position_ < end_; ++t) {
            if (merge) {
                while (position_ < end_ && docs_[position_] < targets[t]) ++position_;
            } else {
                position_ = gallop(docs_, position_, end_, targets[t]);
            }
            if (position_ < end_ && docs_[position_] == targets[t]) found(t, store_->weight_of(position_));
        }
        settle();
    }

private:
    void settle() { current_ = position_ < end_ ? docs_[position_] : kDone; }

    const ListedStore* store_ = nullptr;
    const DocId* docs_ = nullptr;
    const float* block_max_ = nullptr;  // read once per block by block-max's inner loop
    std::size_t position_ = 0;
    std::size_t end_ = 0;
    DocId current_ = kDone;
};

}  // namespace rankvane
