#pragma once

// Counts stores held packed, built from unpacked lists or edited from the
// last build's packed ones by an update, each in one pass over the entries
// that also finds every block's maximum and every list's range: the weights
// are computed once, as each block is packed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/FreqStore.h"
#include "index/PackedPostings.h"
#include "index/WeightTable.h"

namespace rankvane {

// Lists a thread packs at a time when a fit spreads over threads: enough
// entries that copying the parts into one store costs little beside packing.
constexpr std::size_t kPackedEntriesPerPart = std::size_t{1} << 20;

// Packs the lists [offsets[l], offsets[l + 1]) of `docs` and `counts` into
// `store`, whose doc_values and formula are set, with its block maxima;
// returns each list's summary. With threads, parts of about
// `entries_per_part` entries are packed apart and joined, word for word as
// one pass packs them.
std::vector<ListedSummary> pack_counts_store(ListedStore& store, const std::vector<std::uint64_t>& offsets,
                                             const DocId* docs, const std::uint16_t* counts,
                                             std::size_t entries_per_part = kPackedEntriesPerPart);

// pack_counts_store of the lists of `old` edited by `edit` (as
// edited_postings and edited_parallel edit unpacked ones), without unpacking
// them whole: a removal drops its documents' entries and renumbers the rest;
// an addition appends `added` (the added documents' own postings, ids from
// 0) with `added_counts` to `list_count` lists, its full old blocks copied as
// they are. Sets `offsets` to the edited lists' offsets.
std::vector<ListedSummary> edit_packed_counts_store(ListedStore& store, const PackedPostings& old,
                                                    const DocumentEdit& edit, const Postings& added,
                                                    const std::uint16_t* added_counts, std::size_t list_count,
                                                    std::vector<std::uint64_t>& offsets);

// A presence store's lists (counts all one, packed in no bits) packed into
// `store`, as pack_counts_store packs them; such a store keeps no maxima.
void pack_presence_store(ListedStore& store, const std::vector<std::uint64_t>& offsets, const DocId* docs,
                         std::size_t entries_per_part = kPackedEntriesPerPart);

// The same for an update: `old`'s lists edited by `edit` as
// edit_packed_counts_store edits them, every added entry present once.
void edit_packed_presence_store(ListedStore& store, const PackedPostings& old, const DocumentEdit& edit,
                                const Postings& added, std::size_t list_count);

}  // namespace rankvane
