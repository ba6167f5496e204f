#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "index/WeightTable.h"
#include "query/Gallop.h"

namespace rankvane {

// A cursor over one term's listed entries, in ascending document order: the
// document it stands at, next, advance-to, the weight there and the bound of
// its block. Strategies read postings through it only, never the store's
// arrays, so the store behind it may change form without them.
// It reads arrays of documents (an unpacked store, or a packed store's list
// kept unpacked) or a packed store's blocks.
class PostingCursor {
public:
    static constexpr DocId kDone = std::numeric_limits<DocId>::max();
    static constexpr std::size_t kNoBlock = std::numeric_limits<std::size_t>::max();

    PostingCursor() = default;
    // The entries [begin, end) of `store`.
    PostingCursor(const ListedStore& store, std::size_t begin, std::size_t end)
        : store_(&store), block_max_(store.block_max.data()), position_(begin), end_(end) {
        if (store.packed) {
            if (begin < end && open_kept(begin, end)) return;
            open_packed(begin, end);
            return;
        }
        docs_ = store.docs->data();
        if (!store.weights.empty()) entry_weights_ = store.weights.data();
        settle();
    }

    // kDone once past the last entry.
    DocId doc() const { return current_; }
    bool done() const { return current_ == kDone; }
    void next() {
        ++position_;
        if (packed_ != nullptr) {
            settle_packed();
            return;
        }
        settle();
    }
    // To the first entry at or past `target`.
    void advance_to(DocId target) {
        if (packed_ != nullptr) {
            advance_packed(target);
            return;
        }
        position_ = gallop(docs_, position_, end_, target);
        settle();
    }
    double weight() const {
        if (packed_ != nullptr) {
            if (store_->packed_presence) return store_->weight_by_doc[current_];
            if (counts_block_ != block_) {
                packed_->decode_counts(block_, block_counts_);
                counts_block_ = block_;
            }
            return store_->formula(block_counts_[position_ - block_begin_], store_->doc_values[current_]);
        }
        return weight_at(position_);
    }
    std::size_t remaining() const { return end_ - position_; }

    // Block maxima: blocks of kBlockMaxEntries entries of the store (a
    // packed store's own blocks), a float at or above every weight of the
    // block (+inf where one is NaN).
    bool has_block_maxima() const { return !store_->block_max.empty(); }
    std::size_t block() const { return packed_ != nullptr ? block_ : first_block_ + (position_ >> block_shift_); }
    std::size_t last_block() const {
        return packed_ != nullptr ? last_block_ : first_block_ + ((end_ - 1) >> block_shift_);
    }
    float block_max(std::size_t block) const { return block_max_[block]; }
    // The last document of `block` within this cursor's entries.
    DocId last_doc_of_block(std::size_t block) const {
        if (packed_ != nullptr) return block == last_block_ ? last_doc_ : packed_->block(block).last;
        return docs_[std::min((block - first_block_ + 1) << block_shift_, end_) - 1];
    }

    // Calls visit(doc, weight) for every entry from the cursor on, with the
    // form the weights are stored in chosen once, outside the loop: the loop
    // compiles to a plain pass over the arrays. The cursor does not move.
    template <class Visit>
    void for_each(Visit visit) const {
        if (position_ >= end_) return;  // a cursor over nothing has no store
        if (packed_ != nullptr) {
            for_each_packed(position_, kDone, visit);
            return;
        }
        visit_arrays(position_, end_, visit);
    }

    // Where for_each_below starts: the cursor's own entry.
    std::size_t entry() const { return position_; }
    // The same pass in pieces: the entries from `at` (an entry() or what the
    // last piece returned) whose documents are below `limit`; returns the
    // entry the next piece starts at. The cursor does not move.
    template <class Visit>
    std::size_t for_each_below(std::size_t at, DocId limit, Visit visit) const {
        if (at >= end_) return at;
        if (packed_ != nullptr) return for_each_packed(at, limit, visit);
        const std::size_t stop = static_cast<std::size_t>(std::lower_bound(docs_ + at, docs_ + end_, limit) - docs_);
        visit_arrays(at, stop, visit);
        return stop;
    }

    // Calls found(index, weight) for each of the ascending `targets` that
    // the cursor lists, moving through its entries in one forward pass:
    // stepping one entry at a time (`merge`) or galloping.
    template <class Targets, class Found>
    void for_each_listed(const Targets& targets, bool merge, Found found) {
        if (packed_ != nullptr) {
            // Block headers skip what galloping would.
            for (std::size_t t = 0; t < targets.size() && current_ != kDone; ++t) {
                advance_packed(targets[t]);
                if (current_ == targets[t]) found(t, weight());
            }
            return;
        }
        for (std::size_t t = 0; t < targets.size() && position_ < end_; ++t) {
            if (merge) {
                while (position_ < end_ && docs_[position_] < targets[t]) ++position_;
            } else {
                position_ = gallop(docs_, position_, end_, targets[t]);
            }
            if (position_ < end_ && docs_[position_] == targets[t]) found(t, weight_at(position_));
        }
        settle();
    }

private:
    // The entries [from, to) of the arrays read.
    template <class Visit>
    void visit_arrays(std::size_t from, std::size_t to, Visit visit) const {
        const ListedStore& store = *store_;
        const DocId* docs = docs_;
        if (entry_weights_ != nullptr) {
            const double* weights = entry_weights_;
            for (std::size_t e = from; e < to; ++e) visit(docs[e], weights[e]);
        } else if (store.computes_weights()) {
            const std::uint16_t* counts = store.counts.data();
            const double* doc_values = store.doc_values.data();
            store.formula.dispatch([&](auto weight) {
                for (std::size_t e = from; e < to; ++e) {
                    const DocId doc = docs[e];
                    visit(doc, weight(counts[e], doc_values[doc]));
                }
            });
        } else {
            const double* weight_by_doc = store.weight_by_doc.data();
            for (std::size_t e = from; e < to; ++e) {
                const DocId doc = docs[e];
                visit(doc, weight_by_doc[doc]);
            }
        }
    }

    // A packed store's entries from `at` with documents below `limit`, a
    // block decoded whole at a time; returns the entry after the last one
    // visited.
    template <class Visit>
    std::size_t for_each_packed(std::size_t at, DocId limit, Visit visit) const {
        if (store_->packed_presence) return for_each_packed_by_doc(at, limit, visit);
        const double* doc_values = store_->doc_values.data();
        const PackedPostings& packed = *packed_;
        std::size_t next = at;
        store_->formula.dispatch([&](auto weight) {
            DocId docs[PackedPostings::kDocRoom];
            std::uint32_t counts[PackedPostings::kEntries];
            for (std::size_t b = packed.block_of(list_, at); b <= last_block_; ++b) {
                if (packed.block(b).first >= limit) break;
                const std::size_t n = packed.decode(b, docs, counts);
                const std::size_t first = packed.block_begin(list_, b);
                std::size_t i = std::max(at, first) - first;
                const std::size_t to = std::max(i, stop_in_block(b, docs, std::min(n, end_ - first), limit));
                next = first + to;
#if defined(__GNUC__)
                // Two weights at a time, each lane the scalar formula's double:
                // one vector division for two.
                typedef double Pair __attribute__((vector_size(16)));
                for (; i + 1 < to; i += 2) {
                    const DocId first_doc = docs[i];
                    const DocId second_doc = docs[i + 1];
                    // Counts are below 2^16: as signed words they convert in one instruction.
                    const Pair x = {static_cast<double>(static_cast<std::int32_t>(counts[i])),
                                    static_cast<double>(static_cast<std::int32_t>(counts[i + 1]))};
                    const Pair values = {doc_values[first_doc], doc_values[second_doc]};
                    const Pair weights = weight(x, values);
                    visit(first_doc, weights[0]);
                    visit(second_doc, weights[1]);
                }
#endif
                for (; i < to; ++i) {
                    const DocId doc = docs[i];
                    visit(doc, weight(counts[i], doc_values[doc]));
                }
                if (to < n) break;  // the rest of the block is past the limit
            }
        });
        return next;
    }

    // A packed store of weights per document: its counts are never read.
    template <class Visit>
    std::size_t for_each_packed_by_doc(std::size_t at, DocId limit, Visit visit) const {
        const double* weight_by_doc = store_->weight_by_doc.data();
        const PackedPostings& packed = *packed_;
        DocId docs[PackedPostings::kDocRoom];
        std::size_t next = at;
        for (std::size_t b = packed.block_of(list_, at); b <= last_block_; ++b) {
            if (packed.block(b).first >= limit) break;
            const std::size_t n = packed.decode_docs(b, docs);
            const std::size_t first = packed.block_begin(list_, b);
            const std::size_t from = std::max(at, first) - first;
            const std::size_t to = std::max(from, stop_in_block(b, docs, std::min(n, end_ - first), limit));
            next = first + to;
            for (std::size_t i = from; i < to; ++i) visit(docs[i], weight_by_doc[docs[i]]);
            if (to < n) break;
        }
        return next;
    }

    // How many of block b's first `to` decoded documents are below `limit`:
    // its header tells when all are.
    std::size_t stop_in_block(std::size_t b, const DocId* docs, std::size_t to, DocId limit) const {
        if (packed_->block(b).last < limit) return to;
        return static_cast<std::size_t>(std::lower_bound(docs, docs + to, limit) - docs);
    }

    void settle() { current_ = position_ < end_ ? docs_[position_] : kDone; }

    // The weight of an entry of the arrays read. A packed presence store's
    // kept list holds documents alone, and the store has no array of them.
    double weight_at(std::size_t position) const {
        if (entry_weights_ != nullptr) return entry_weights_[position];
        if (store_->packed_presence) return store_->weight_by_doc[docs_[position]];
        return store_->weight_of(position);
    }

    // Reads the store's kept arrays when the list of [begin, end) is kept:
    // positions count from the list's first entry, and blocks are still the
    // packed ones, whose maxima the store holds.
    bool open_kept(std::size_t begin, std::size_t end) {
        if (!store_->kept) return false;
        const KeptLists& kept = *store_->kept;
        const PackedPostings& packed = *store_->packed;
        const std::size_t list = packed.list_of(begin);
        const std::size_t k = kept.find(list);
        if (k == kept.lists.size()) return false;
        const std::size_t list_begin = static_cast<std::size_t>(packed.offsets()[list]);
        docs_ = kept.docs.data() + kept.starts[k];
        // Presence lists keep no weights: they are read by document.
        entry_weights_ = store_->packed_presence ? nullptr : kept.weights.data() + kept.starts[k];
        position_ = begin - list_begin;
        end_ = end - list_begin;
        first_block_ = packed.first_block(list);
        block_shift_ = kPackedBlockShift;
        settle();
        return true;
    }

    void open_packed(std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        packed_ = store_->packed.get();
        list_ = packed_->list_of(begin);
        last_block_ = packed_->block_of(list_, end - 1);
        const PackedPostings::Block& last = packed_->block(last_block_);
        if (packed_->block_begin(list_, last_block_) + last.entries() == end) {
            last_doc_ = last.last;
        } else {
            load(last_block_);
            last_doc_ = docs_of_block()[end - 1 - block_begin_];
        }
        load(packed_->block_of(list_, begin));
        settle_in_block();
    }

    // Moves to `block`; its documents are decoded only when an entry past
    // its first is read: a cursor that skips by block ends lands on first
    // entries, which the header holds.
    void load(std::size_t block) {
        block_ = block;
        block_begin_ = packed_->block_begin(list_, block);
        block_end_ = block_begin_ + packed_->block(block).entries();
        docs_ready_ = false;
    }
    const DocId* docs_of_block() {
        if (!docs_ready_) {
            packed_->decode_docs(block_, block_docs_);
            docs_ready_ = true;
        }
        return block_docs_;
    }
    // current_ for a position within the block loaded.
    void settle_in_block() {
        current_ = position_ == block_begin_ ? packed_->block(block_).first : docs_of_block()[position_ - block_begin_];
    }

    void settle_packed() {
        if (position_ >= end_) {
            current_ = kDone;
            return;
        }
        if (position_ == block_end_) load(block_ + 1);
        settle_in_block();
    }

    void advance_packed(DocId target) {
        if (current_ >= target) return;  // kDone included
        if (packed_->block(block_).last < target) {
            const std::size_t block = packed_->block_reaching(block_ + 1, last_block_, target);
            if (block > last_block_) {
                position_ = end_;
                current_ = kDone;
                return;
            }
            load(block);
            position_ = block_begin_;
            current_ = packed_->block(block).first;
            if (current_ >= target) return;
        }
        const DocId* docs = docs_of_block();
        const std::size_t slot = gallop(docs, position_ - block_begin_, block_end_ - block_begin_, target);
        position_ = block_begin_ + slot;
        if (position_ >= end_) {
            current_ = kDone;
            return;
        }
        current_ = docs[slot];
    }

    static constexpr unsigned kUnpackedBlockShift = 6;
    static constexpr unsigned kPackedBlockShift = 7;
    static_assert(std::size_t{1} << kUnpackedBlockShift == kBlockMaxEntries, "blocks of an unpacked store");
    static_assert(std::size_t{1} << kPackedBlockShift == PackedPostings::kEntries, "blocks of a packed store");

    const ListedStore* store_ = nullptr;
    // Arrays read: documents and, when stored, weights, both at position_.
    const DocId* docs_ = nullptr;
    const double* entry_weights_ = nullptr;
    // Block of the arrays' entry e: first_block_ + (e >> block_shift_).
    std::size_t first_block_ = 0;
    unsigned block_shift_ = kUnpackedBlockShift;
    const float* block_max_ = nullptr;  // read once per block by block-max's inner loop
    std::size_t position_ = 0;
    std::size_t end_ = 0;
    DocId current_ = kDone;
    // A packed store: the block decoded, entries [block_begin_, block_end_).
    const PackedPostings* packed_ = nullptr;
    std::size_t list_ = 0;
    std::size_t block_ = 0;
    std::size_t last_block_ = 0;
    DocId last_doc_ = kDone;
    std::size_t block_begin_ = 0;
    std::size_t block_end_ = 0;
    bool docs_ready_ = false;  // whether block_docs_ holds the block's documents
    DocId block_docs_[PackedPostings::kDocRoom];
    // Counts are decoded when a weight of the block is first read: skipping
    // cursors pass most blocks without one.
    mutable std::size_t counts_block_ = kNoBlock;
    mutable std::uint32_t block_counts_[PackedPostings::kEntries];
};

}  // namespace rankvane
