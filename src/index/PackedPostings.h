#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "index/SharedArray.h"
#include "index/Vocabulary.h"

namespace rankvane {

class PackedPostingsBuilder;

// Posting lists of (document, count) entries, each list cut into blocks of
// kEntries entries (its last block holds the rest). A block's header holds
// its first and last document, the bit widths of its document gaps and of
// its counts, and where its payload starts: a block decodes alone, and a
// search for a document reads headers only until it lands in a block.
// Entries keep the numbering of the unpacked arrays (list l holds entries
// [offsets[l], offsets[l + 1])), so a column names its entries as before.
class PackedPostings {
public:
    static constexpr std::size_t kEntries = 128;
    // A block's gaps and counts are each packed across this many interleaved
    // lanes of 32-bit words, so that one vector shift and mask unpacks a row
    // of kLanes values. A document's gap is from the document kLanes before
    // it, so a row of documents is the row before plus its gaps: one vector
    // add, no sum across lanes.
    static constexpr std::size_t kLanes = 4;
    // Blocks decode in chunks of this many entries: a short block decodes
    // its own chunks only.
    static constexpr std::size_t kChunkEntries = 32;
    // Room a block's documents are decoded into: whole chunks.
    static constexpr std::size_t kDocRoom = kEntries;
    // Blocks a list of `entries` entries takes.
    static constexpr std::size_t blocks_of(std::size_t entries) { return (entries + kEntries - 1) / kEntries; }

    struct Block {
        DocId first;
        DocId last;
        std::uint32_t payload;  // in words of `payload_`
        // gap width | count width << 8 | (entries - 1) << 16 | count base << 24
        std::uint32_t shape;

        unsigned gap_bits() const { return shape & 0xFFu; }
        unsigned count_bits() const { return (shape >> 8) & 0xFFu; }
        std::size_t entries() const { return ((shape >> 16) & 0xFFu) + 1; }
        // Counts are packed less this (their least, up to 255): a short list
        // of counts of one packs them in no bits.
        std::uint32_t count_base() const { return shape >> 24; }
    };

    PackedPostings() = default;
    // Lists [offsets[l], offsets[l + 1]) of `docs` (strictly ascending in
    // each list) and their `counts`.
    PackedPostings(const std::vector<std::uint64_t>& offsets, const DocId* docs, const std::uint16_t* counts);
    // Lists stored elsewhere (an index file): `blocks` and `payload` (its
    // words as packed, then kSpareWords more) are kept as given, views or
    // not, once every block is checked to be exactly what packing the lists
    // [offsets[l], offsets[l + 1]) would have made of documents below
    // `doc_limit`. Throws std::invalid_argument naming the first fault.
    static PackedPostings checked(std::vector<std::uint64_t> offsets, SharedArray<Block> blocks,
                                  SharedArray<std::uint32_t> payload, std::uint64_t doc_limit);

    std::size_t entries() const { return offsets_.empty() ? 0 : static_cast<std::size_t>(offsets_.back()); }
    std::size_t list_count() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
    const std::vector<std::uint64_t>& offsets() const { return offsets_; }
    std::size_t block_count() const { return blocks_.size(); }
    // The packed words, spare words included.
    const SharedArray<std::uint32_t>& payload() const { return payload_; }
    const SharedArray<Block>& blocks() const { return blocks_; }
    // Words a decode may read past the last block's own.
    static constexpr std::size_t spare_words() { return kSpareWords; }
    // Words of packed gaps and counts, spare words excluded.
    std::size_t payload_words() const { return payload_.empty() ? 0 : payload_.size() - kSpareWords; }
    const Block& block(std::size_t b) const { return blocks_[b]; }

    // The non-empty list that holds `entry` (below entries()).
    std::size_t list_of(std::size_t entry) const;
    std::size_t first_block(std::size_t list) const { return first_block_[list]; }
    // The block of `entry`, within its `list`, and the entry its block starts at.
    std::size_t block_of(std::size_t list, std::size_t entry) const {
        return first_block_[list] + (entry - offsets_[list]) / kEntries;
    }
    std::size_t block_begin(std::size_t list, std::size_t block) const {
        return static_cast<std::size_t>(offsets_[list]) + (block - first_block_[list]) * kEntries;
    }

    // The first block in [from, to] whose last document is at or past
    // `target` (to + 1 when none is): steps double from `from`, so a skip
    // pays for the blocks it passes, not for the list.
    std::size_t block_reaching(std::size_t from, std::size_t to, DocId target) const {
        if (from > to || blocks_[from].last >= target) return from;
        std::size_t low = from;  // last block known to end below target
        std::size_t step = 1;
        while (low + step <= to && blocks_[low + step].last < target) {
            low += step;
            step *= 2;
        }
        std::size_t high = std::min(to + 1, low + step);  // first candidate past low is in (low, high]
        while (low + 1 < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (blocks_[middle].last < target) low = middle; else high = middle;
        }
        return high;
    }
    // The first entry of [begin, end) (within one list) whose document is
    // at or past `target`; end when none is.
    std::size_t lower_bound(std::size_t begin, std::size_t end, DocId target) const;

    // Writes block b's documents (kDocRoom of room) and counts (kEntries of
    // room); returns how many it holds.
    std::size_t decode(std::size_t b, DocId* docs, std::uint32_t* counts) const {
        decode_counts(b, counts);
        return decode_docs(b, docs);
    }
    // The two halves of decode, for a reader that may not need the counts.
    std::size_t decode_docs(std::size_t b, DocId* docs) const;
    void decode_counts(std::size_t b, std::uint32_t* counts) const;
    // Every entry, in order, into the two arrays (entries() of room each).
    void decode_all(DocId* docs, std::uint16_t* counts) const;

    std::size_t memory_bytes() const {
        return offsets_.capacity() * sizeof(std::uint64_t) + first_block_.capacity() * sizeof(std::uint32_t) +
               blocks_.owned_bytes() + payload_.owned_bytes();
    }

private:
    friend class PackedPostingsBuilder;

    // Checks the headers and decodes every block of checked(); returns the
    // fault, empty when there is none.
    std::string fault(std::uint64_t doc_limit) const;

    std::vector<std::uint64_t> offsets_;
    std::vector<std::uint32_t> first_block_;  // per list, plus the total
    // Views of a mapped file, or owned; an edit builds new ones.
    SharedArray<Block> blocks_;
    // A decode reads up to a whole block of 32-bit values from where a
    // block's gaps or counts start, whatever the block's own length.
    static constexpr std::size_t kSpareWords = kEntries;
    // Gaps then counts of each block, fixed-width across kLanes lanes, lowest
    // bits first, each padded to whole rows of words; then kSpareWords so a
    // decode never reads past the array.
    SharedArray<std::uint32_t> payload_;
};

// Packs lists in order from runs of their entries, cutting blocks as the
// constructor does (kEntries a block, a list's last block the rest), so that
// an edit streams each list through once instead of unpacking the whole
// store. on_block(block, docs, counts, n) sees each block's entries as it is
// packed, for a pass that reads them once (its counts as 32-bit values).
class PackedPostingsBuilder {
public:
    // Room for `lists` lists of `blocks` blocks in about `payload_words` words.
    // `counts_all_one`: presence lists, whose counts are all one whatever
    // add is given; they pack as counts of one do, in no bits, without a
    // pass over them.
    PackedPostingsBuilder(std::size_t lists, std::size_t blocks, std::size_t payload_words,
                          bool counts_all_one = false);

    bool counts_all_one() const { return counts_all_one_; }

    // The number the next block packed gets.
    std::size_t block_count() const { return blocks_.size(); }
    // Entries of the open list not yet in a block.
    std::size_t pending() const { return pending_; }

    // Appends n entries to the open list; Count is any unsigned type.
    template <class Count, class OnBlock>
    void add(const DocId* docs, const Count* counts, std::size_t n, OnBlock&& on_block) {
        while (n > 0) {
            const std::size_t take = std::min(n, PackedPostings::kEntries - pending_);
            std::copy(docs, docs + take, docs_ + pending_);
            if (!counts_all_one_) std::copy(counts, counts + take, counts_ + pending_);
            pending_ += take;
            docs += take;
            counts += take;
            n -= take;
            if (pending_ == PackedPostings::kEntries) flush(on_block);
        }
    }
    // Block b of `from`, its words as they are, its documents less
    // `shift` (gaps do not change): for a block that starts a block here
    // (nothing pending) and is full or ends the open list.
    void copy_block(const PackedPostings& from, std::size_t b, DocId shift = 0);
    // Closes the open list (possibly empty) and opens the next.
    template <class OnBlock>
    void end_list(OnBlock&& on_block) {
        if (pending_ > 0) flush(on_block);
        packed_.offsets_.push_back(entries_);
        packed_.first_block_.push_back(list_first_block_);
        list_first_block_ = static_cast<std::uint32_t>(blocks_.size());
    }
    // The lists closed so far.
    PackedPostings finish();

private:
    template <class OnBlock>
    void flush(OnBlock& on_block) {
        on_block(blocks_.size(), static_cast<const DocId*>(docs_), static_cast<const std::uint32_t*>(counts_),
                 pending_);
        pack_block(docs_, counts_, pending_);
        entries_ += pending_;
        pending_ = 0;
    }

    // Packs n entries (1 to kEntries, documents strictly ascending, counts
    // below 2^16) as the next block, at the payload's end.
    void pack_block(const DocId* docs, const std::uint32_t* counts, std::size_t n);

    PackedPostings packed_;  // offsets and first blocks
    std::vector<PackedPostings::Block> blocks_;
    std::vector<std::uint32_t> payload_;
    std::uint64_t entries_ = 0;
    std::uint32_t list_first_block_ = 0;
    std::size_t pending_ = 0;
    bool counts_all_one_ = false;
    DocId docs_[PackedPostings::kEntries];
    std::uint32_t counts_[PackedPostings::kEntries];
};

}  // namespace rankvane
