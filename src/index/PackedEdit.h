#pragma once

// An update's edit of packed lists, streamed block by block into new ones:
// the packed counterpart of edited_postings and edited_parallel, which
// never holds the lists unpacked whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "index/FreqStore.h"
#include "index/PackedPostings.h"

namespace rankvane {

// Blocks the lists of `old` take after `edit` (`added`: the added documents'
// own postings), over `list_count` lists: room to reserve.
inline std::size_t edited_block_room(const PackedPostings& old, const DocumentEdit& edit, const Postings& added,
                                     std::size_t list_count) {
    // Removing entries never adds a block.
    if (edit.removed != nullptr) return old.block_count();
    std::size_t blocks = 0;
    for (std::size_t l = 0; l < list_count; ++l) {
        const auto term = static_cast<TermId>(l);
        const std::size_t old_entries = l < old.list_count() ? old.offsets()[l + 1] - old.offsets()[l] : 0;
        blocks += PackedPostings::blocks_of(old_entries + added.end(term) - added.begin(term));
    }
    return blocks;
}

// Words of payload to reserve for the same: renumbered gaps only narrow, and
// added documents are the highest, so their gaps are short.
inline std::size_t edited_payload_room(const PackedPostings& old, const DocumentEdit& edit, const Postings& added) {
    if (edit.removed != nullptr) return old.payload_words();
    return old.payload_words() + old.payload_words() / 32 + added.docs->size();
}

namespace packed_edit {

// A removal: each old block's kept entries, renumbered, go on in order. A
// block that keeps every entry and starts a block here, with no document
// removed between its first and last, moves down whole: its gaps and counts
// are the same, and only its first and last documents change.
template <class Visitor>
void pack_kept(const PackedPostings& old, const DocumentEdit& edit, std::size_t list_count,
               PackedPostingsBuilder& builder, Visitor& visit) {
    const DocId* const new_id = edit.new_id.data();
    DocId docs[PackedPostings::kDocRoom];
    std::uint32_t counts[PackedPostings::kEntries];
    std::size_t removed_at[PackedPostings::kEntries];
    // Presence lists' counts are all one: only their documents are decoded.
    const bool counts_all_one = builder.counts_all_one();
    if (counts_all_one) std::fill(std::begin(counts), std::end(counts), 1u);
    for (std::size_t l = 0; l < list_count; ++l) {
        if (l < old.list_count()) {
            for (std::size_t b = old.first_block(l); b < old.first_block(l + 1); ++b) {
                const std::size_t n = counts_all_one ? old.decode_docs(b, docs) : old.decode(b, docs, counts);
                // Renumbered where they are; removals are rare, so the
                // loads are independent and the few removed entries are
                // listed rather than each entry branching on a count.
                std::size_t removed = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    const DocId now = new_id[docs[i]];
                    docs[i] = now;
                    if (now == DocumentEdit::kRemovedDoc) removed_at[removed++] = i;
                }
                if (removed == 0 && builder.pending() == 0 &&
                    docs[n - 1] - docs[0] == old.block(b).last - old.block(b).first) {
                    visit(builder.block_count(), static_cast<const DocId*>(docs),
                          static_cast<const std::uint32_t*>(counts), n);
                    builder.copy_block(old, b, old.block(b).first - docs[0]);
                    continue;
                }
                std::size_t from = 0;
                for (std::size_t r = 0; r < removed; ++r) {
                    builder.add(docs + from, counts + from, removed_at[r] - from, visit);
                    from = removed_at[r] + 1;
                }
                builder.add(docs + from, counts + from, n - from, visit);
            }
        }
        builder.end_list(visit);
        visit.end_list();
    }
}

// An addition: each list's old blocks, then its added entries. A full old
// block stays a block as it is (every block before it is full too), and so
// does a list's last one when nothing is added to it: their words are
// copied, and the visitor sees their entries all the same.
template <class Visitor>
void pack_appended(const PackedPostings& old, const DocumentEdit& edit, const Postings& added,
                   const std::uint16_t* added_counts, std::size_t list_count, PackedPostingsBuilder& builder,
                   Visitor& visit) {
    constexpr std::size_t kEntries = PackedPostings::kEntries;
    const auto first_added = static_cast<DocId>(edit.old_doc_count);
    const DocId* const added_docs = added.docs->data();
    DocId docs[PackedPostings::kDocRoom];
    std::uint32_t counts[kEntries];
    const bool counts_all_one = builder.counts_all_one();
    if (counts_all_one) std::fill(std::begin(counts), std::end(counts), 1u);
    for (std::size_t l = 0; l < list_count; ++l) {
        const auto term = static_cast<TermId>(l);
        const std::size_t added_begin = added.begin(term);
        const std::size_t added_end = added.end(term);
        if (l < old.list_count()) {
            const std::size_t end_block = old.first_block(l + 1);
            for (std::size_t b = old.first_block(l); b < end_block; ++b) {
                const std::size_t n = counts_all_one ? old.decode_docs(b, docs) : old.decode(b, docs, counts);
                if (builder.pending() == 0 && (n == kEntries || (b + 1 == end_block && added_begin == added_end))) {
                    visit(builder.block_count(), static_cast<const DocId*>(docs),
                          static_cast<const std::uint32_t*>(counts), n);
                    builder.copy_block(old, b);
                } else {
                    builder.add(docs, counts, n, visit);
                }
            }
        }
        for (std::size_t a = added_begin; a < added_end; a += kEntries) {
            const std::size_t n = std::min(kEntries, added_end - a);
            for (std::size_t i = 0; i < n; ++i) docs[i] = added_docs[a + i] + first_added;
            builder.add(docs, added_counts + a, n, visit);
        }
        builder.end_list(visit);
        visit.end_list();
    }
}

}  // namespace packed_edit

// The lists of `old` edited by `edit`, as edited_postings and
// edited_parallel edit unpacked ones, into `builder` (empty), over
// `list_count` lists: a removal drops its documents' entries and renumbers
// the rest; an addition appends to each list its entries of `added` (the
// added documents' own postings, ids from 0) with `added_counts`.
// visit(block, docs, counts, n) sees each block's entries in order as it is
// packed, and visit.end_list() each list's end.
template <class Visitor>
void pack_edited(const PackedPostings& old, const DocumentEdit& edit, const Postings& added,
                 const std::uint16_t* added_counts, std::size_t list_count, PackedPostingsBuilder& builder,
                 Visitor& visit) {
    if (edit.removed != nullptr)
        packed_edit::pack_kept(old, edit, list_count, builder, visit);
    else
        packed_edit::pack_appended(old, edit, added, added_counts, list_count, builder, visit);
}

}  // namespace rankvane
