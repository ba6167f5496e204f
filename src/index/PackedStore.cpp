#include "index/PackedStore.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

#include "index/PackedEdit.h"
#include "index/Parallel.h"
#include "index/WeightBounds.h"

namespace rankvane {

namespace {

// Each block's maximum and each list's range, from a block's entries as it
// is packed, through one formula known at compile time.
template <class Formula>
class BlockWeigher {
public:
    BlockWeigher(Formula formula, const double* doc_values, std::size_t blocks, std::size_t lists)
        : formula_(formula), doc_values_(doc_values) {
        block_max_.reserve(blocks);
        summaries_.reserve(lists);
    }

    // Blocks come in order: `block` is the next one.
    void operator()(std::size_t, const DocId* docs, const std::uint32_t* counts, std::size_t n) {
        const ListedRange block = weigh(docs, counts, n);
        // NaN is never a bound: a block holding one is told by its count.
        block_max_.push_back(block.numbers < n ? std::numeric_limits<float>::infinity()
                                               : float_at_or_above(block.largest));
        extend(range_, block);
        list_entries_ += n;
    }
    void end_list() {
        summaries_.push_back(summary_of(range_, list_entries_));
        range_ = ListedRange();
        list_entries_ = 0;
    }

    std::vector<float> take_block_max() { return std::move(block_max_); }
    std::vector<ListedSummary> take_summaries() { return std::move(summaries_); }

private:
    double weight(const DocId* docs, const std::uint32_t* counts, std::size_t i) const {
        return formula_(counts[i], doc_values_[docs[i]]);
    }

    // The range of a block's weights, as a scan in order finds it. Two
    // weights at a time, each lane the scalar formula's double (one vector
    // division for two), in two chains: bounds of equal value have equal
    // bits, except 0.0 and -0.0, so a zero bound, whose sign depends on the
    // order, is found by a scan in order.
    ListedRange weigh(const DocId* docs, const std::uint32_t* counts, std::size_t n) const {
        ListedRange range;
        std::size_t i = 0;
#if defined(__GNUC__)
        typedef double Pair __attribute__((vector_size(16)));
        typedef long long Mask __attribute__((vector_size(16)));
        constexpr double kInf = std::numeric_limits<double>::infinity();
        Pair largest = {-kInf, -kInf};
        Pair smallest = {kInf, kInf};
        Mask not_nan = {0, 0};
        for (; i + 1 < n; i += 2) {
            // Counts are below 2^16: as signed words they convert in one instruction.
            const Pair x = {static_cast<double>(static_cast<std::int32_t>(counts[i])),
                            static_cast<double>(static_cast<std::int32_t>(counts[i + 1]))};
            const Pair values = {doc_values_[docs[i]], doc_values_[docs[i + 1]]};
            const Pair weights = formula_(x, values);
            largest = weights > largest ? weights : largest;
            smallest = weights < smallest ? weights : smallest;
            not_nan -= weights == weights;
        }
        range.largest = largest[1] > largest[0] ? largest[1] : largest[0];
        range.smallest = smallest[1] < smallest[0] ? smallest[1] : smallest[0];
        range.numbers = static_cast<std::size_t>(not_nan[0] + not_nan[1]);
#endif
        for (; i < n; ++i) widen(range, weight(docs, counts, i));
        if (range.largest == 0.0 || range.smallest == 0.0) {
            range = ListedRange();
            for (i = 0; i < n; ++i) widen(range, weight(docs, counts, i));
        }
        return range;
    }

    Formula formula_;
    const double* doc_values_;
    ListedRange range_;
    std::size_t list_entries_ = 0;
    std::vector<float> block_max_;
    std::vector<ListedSummary> summaries_;
};

std::vector<ListedSummary> set_packed(ListedStore& store, PackedPostings packed, std::vector<float> block_max,
                                      std::vector<ListedSummary> summaries) {
    store.packed = std::make_shared<const PackedPostings>(std::move(packed));
    store.block_max = std::move(block_max);
    store.docs = nullptr;
    store.counts = SharedArray<std::uint16_t>();
    return summaries;
}

// Runs build(builder, weigher) and sets the store's packed lists and block
// maxima from them; returns the lists' summaries.
template <class Build>
std::vector<ListedSummary> build_packed(ListedStore& store, std::size_t lists, std::size_t blocks,
                                        std::size_t payload_words, Build build) {
    std::vector<ListedSummary> summaries;
    store.formula.dispatch([&](auto formula) {
        BlockWeigher<decltype(formula)> weigher(formula, store.doc_values.data(), blocks, lists);
        PackedPostingsBuilder builder(lists, blocks, payload_words);
        build(builder, weigher);
        summaries = set_packed(store, builder.finish(), weigher.take_block_max(), weigher.take_summaries());
    });
    return summaries;
}

// Lists [first_list, end_list) of a fit's unpacked lists, packed, with
// their block maxima and summaries where weights are computed: a part of the
// store one thread packs.
struct PackedPart {
    PackedPostings packed;
    std::vector<float> block_max;
    std::vector<ListedSummary> summaries;
};

// Blocks the lists [first_list, end_list) take.
std::size_t blocks_of_lists(const std::vector<std::uint64_t>& offsets, std::size_t first_list, std::size_t end_list) {
    std::size_t blocks = 0;
    for (std::size_t l = first_list; l < end_list; ++l)
        blocks += PackedPostings::blocks_of(offsets[l + 1] - offsets[l]);
    return blocks;
}

PackedPart pack_lists(const ListedStore& store, const std::vector<std::uint64_t>& offsets, const DocId* docs,
                      const std::uint16_t* counts, std::size_t first_list, std::size_t end_list) {
    const std::size_t blocks = blocks_of_lists(offsets, first_list, end_list);
    // A guess at the payload: under a word an entry for most corpora.
    const std::size_t payload_words = (offsets[end_list] - offsets[first_list]) / 2;
    PackedPart part;
    store.formula.dispatch([&](auto formula) {
        BlockWeigher<decltype(formula)> weigher(formula, store.doc_values.data(), blocks, end_list - first_list);
        PackedPostingsBuilder builder(end_list - first_list, blocks, payload_words);
        for (std::size_t l = first_list; l < end_list; ++l) {
            const std::size_t begin = offsets[l];
            builder.add(docs + begin, counts + begin, offsets[l + 1] - begin, weigher);
            builder.end_list(weigher);
            weigher.end_list();
        }
        part.packed = builder.finish();
        part.block_max = weigher.take_block_max();
        part.summaries = weigher.take_summaries();
    });
    return part;
}

// The first list of each part, then the list count: parts of at least
// `entries_per_part` entries (the last may hold fewer), whole lists each.
std::vector<std::size_t> lists_by_part(const std::vector<std::uint64_t>& offsets, std::size_t entries_per_part) {
    const std::size_t lists = offsets.empty() ? 0 : offsets.size() - 1;
    std::vector<std::size_t> first_lists{0};
    for (std::size_t l = 0; l < lists; ++l)
        if (offsets[l + 1] - offsets[first_lists.back()] >= entries_per_part && l + 1 < lists)
            first_lists.push_back(l + 1);
    first_lists.push_back(lists);
    return first_lists;
}

// The parts' blocks copied in order into one store, each part released once
// copied: the same words, maxima and summaries as one pass over every list.
std::vector<ListedSummary> join_parts(ListedStore& store, std::vector<PackedPart>& parts, std::size_t lists) {
    std::size_t blocks = 0;
    std::size_t payload_words = 0;
    for (const PackedPart& part : parts) {
        blocks += part.packed.block_count();
        payload_words += part.packed.payload_words();
    }
    PackedPostingsBuilder builder(lists, blocks, payload_words);
    std::vector<float> block_max;
    block_max.reserve(blocks);
    std::vector<ListedSummary> summaries;
    summaries.reserve(lists);
    const auto no_pass = [](std::size_t, const DocId*, const std::uint32_t*, std::size_t) {};
    for (PackedPart& part : parts) {
        const PackedPostings& packed = part.packed;
        for (std::size_t l = 0; l < packed.list_count(); ++l) {
            for (std::size_t b = packed.first_block(l); b < packed.first_block(l + 1); ++b) builder.copy_block(packed, b);
            builder.end_list(no_pass);
        }
        block_max.insert(block_max.end(), part.block_max.begin(), part.block_max.end());
        summaries.insert(summaries.end(), part.summaries.begin(), part.summaries.end());
        part = PackedPart();
    }
    return set_packed(store, builder.finish(), std::move(block_max), std::move(summaries));
}

// Entries of presence lists, whose counts are all one: packed in no bits.
class PresentEntries {
public:
    PresentEntries() { std::fill(std::begin(ones_), std::end(ones_), std::uint16_t{1}); }

    template <class OnBlock>
    void add(PackedPostingsBuilder& builder, const DocId* docs, std::size_t n, OnBlock& on_block) const {
        for (std::size_t at = 0; at < n; at += PackedPostings::kEntries)
            builder.add(docs + at, ones_, std::min(PackedPostings::kEntries, n - at), on_block);
    }

private:
    std::uint16_t ones_[PackedPostings::kEntries];
};

// What a presence store's packing passes each block: nothing to weigh.
struct NoBlockPass {
    void operator()(std::size_t, const DocId*, const std::uint32_t*, std::size_t) {}
    void end_list() {}
};

PackedPart pack_present_lists(const std::vector<std::uint64_t>& offsets, const DocId* docs, std::size_t first_list,
                              std::size_t end_list) {
    const std::size_t blocks = blocks_of_lists(offsets, first_list, end_list);
    const PresentEntries present;
    NoBlockPass no_pass;
    PackedPostingsBuilder builder(end_list - first_list, blocks, (offsets[end_list] - offsets[first_list]) / 2,
                                  true);
    for (std::size_t l = first_list; l < end_list; ++l) {
        present.add(builder, docs + offsets[l], offsets[l + 1] - offsets[l], no_pass);
        builder.end_list(no_pass);
    }
    PackedPart part;
    part.packed = builder.finish();
    return part;
}

// pack(first_list, end_list) over the whole store on one thread, or over
// parts on every thread, joined; sets the store's packed lists and maxima.
template <class Pack>
std::vector<ListedSummary> pack_in_parts(ListedStore& store, const std::vector<std::uint64_t>& offsets,
                                         std::size_t entries_per_part, Pack pack) {
    const std::size_t lists = offsets.empty() ? 0 : offsets.size() - 1;
    const std::vector<std::size_t> part_lists = lists_by_part(offsets, entries_per_part);
    const std::size_t part_count = part_lists.size() - 1;
    if (thread_count() == 1 || part_count < 2) {
        PackedPart whole = pack(0, lists);
        return set_packed(store, std::move(whole.packed), std::move(whole.block_max), std::move(whole.summaries));
    }
    std::vector<PackedPart> parts(part_count);
    parallel_chunks(part_count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) parts[p] = pack(part_lists[p], part_lists[p + 1]);
    });
    return join_parts(store, parts, lists);
}

}  // namespace

std::vector<ListedSummary> pack_counts_store(ListedStore& store, const std::vector<std::uint64_t>& offsets,
                                             const DocId* docs, const std::uint16_t* counts,
                                             std::size_t entries_per_part) {
    return pack_in_parts(store, offsets, entries_per_part, [&](std::size_t first_list, std::size_t end_list) {
        return pack_lists(store, offsets, docs, counts, first_list, end_list);
    });
}

void pack_presence_store(ListedStore& store, const std::vector<std::uint64_t>& offsets, const DocId* docs,
                         std::size_t entries_per_part) {
    pack_in_parts(store, offsets, entries_per_part, [&](std::size_t first_list, std::size_t end_list) {
        return pack_present_lists(offsets, docs, first_list, end_list);
    });
    store.packed_presence = true;
}

std::vector<ListedSummary> edit_packed_counts_store(ListedStore& store, const PackedPostings& old,
                                                    const DocumentEdit& edit, const Postings& added,
                                                    const std::uint16_t* added_counts, std::size_t list_count,
                                                    std::vector<std::uint64_t>& offsets) {
    const std::vector<ListedSummary> summaries =
        build_packed(store, list_count, edited_block_room(old, edit, added, list_count),
                     edited_payload_room(old, edit, added), [&](PackedPostingsBuilder& builder, auto& weigher) {
                         pack_edited(old, edit, added, added_counts, list_count, builder, weigher);
                     });
    offsets = store.packed->offsets();
    return summaries;
}

void edit_packed_presence_store(ListedStore& store, const PackedPostings& old, const DocumentEdit& edit,
                                 const Postings& added, std::size_t list_count) {
    const std::vector<std::uint16_t> added_ones(added.docs->size(), 1);
    NoBlockPass no_pass;
    PackedPostingsBuilder builder(list_count, edited_block_room(old, edit, added, list_count),
                                  edited_payload_room(old, edit, added), true);
    pack_edited(old, edit, added, added_ones.data(), list_count, builder, no_pass);
    set_packed(store, builder.finish(), {}, {});
    store.packed_presence = true;
}

}  // namespace rankvane
