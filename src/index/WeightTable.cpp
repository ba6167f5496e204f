#include "index/WeightTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "index/Parallel.h"
#include "index/WeightBounds.h"

namespace rankvane {

namespace {

// Values are compared by their bits so that 0.0 and -0.0 stay apart and a NaN matches another with
// the same bits. With == a column would not come back exactly.
inline std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The most frequent bit pattern; a majority vote settles the common case
// without a hash map.
std::uint64_t most_frequent_bits(const std::vector<double>& values) {
    if (values.empty()) return bits_of(0.0);
    std::uint64_t candidate = bits_of(values[0]);
    std::size_t votes = 0;
    // An equal value adds a vote and a different one cancels a vote, so a value held by more than
    // half the entries must survive. For 5, 7, 5 the votes run 1, 0, 1 and 5 is left.
    for (double v : values) {
        const std::uint64_t bits = bits_of(v);
        if (votes == 0) {
            candidate = bits;
            votes = 1;
        } else if (bits == candidate) {
            ++votes;
        } else {
            --votes;
        }
    }
    // The survivor is only a candidate: without a majority, a rare value can be left at the end.
    // Hence the second pass that counts it.
    std::size_t candidate_count = 0;
    for (double v : values) candidate_count += bits_of(v) == candidate;
    if (candidate_count * 2 > values.size()) return candidate;
    std::unordered_map<std::uint64_t, std::size_t> counts;
    std::uint64_t best = candidate;
    std::size_t best_count = 0;
    for (double v : values) {
        const std::size_t count = ++counts[bits_of(v)];
        // The strict comparison lets the first value to reach the highest count win, so the result
        // does not depend on the map's order. For 1, 2, 2, 1 that is 2, which reaches two first.
        if (count > best_count) {
            best_count = count;
            best = bits_of(v);
        }
    }
    return best;
}

}  // namespace

std::shared_ptr<const AbsentRule> make_absent_rule(const std::vector<double>& values) {
    auto rule = std::make_shared<AbsentRule>();
    const std::uint64_t fill_bits = most_frequent_bits(values);
    std::memcpy(&rule->fill, &fill_bits, sizeof fill_bits);
    // The values {0, 0, 3} give fill 0 and one exception, document 2 with 3. Scanning by document
    // leaves exception_docs ascending, in step with exception_values.
    for (std::size_t doc = 0; doc < values.size(); ++doc) {
        if (bits_of(values[doc]) != fill_bits) {
            rule->exception_docs.push_back(static_cast<DocId>(doc));
            rule->exception_values.push_back(values[doc]);
        }
    }
    return rule;
}

namespace {

// Weight e of a listed store: its own, or its document's.
struct ListedWeights {
    const DocId* docs;
    const double* weights;
    const double* by_doc;
    // A null `weights` selects the weight per document, so by_doc is read only in that case.
    double operator[](std::size_t e) const { return weights != nullptr ? weights[e] : by_doc[docs[e]]; }
};

// Weight e of a store that computes its weights, through one formula known
// at compile time (CountFormula::dispatch), so the loop holds no switch.
template <class Formula>
struct ComputedWeights {
    Formula formula;
    const DocId* docs;
    const std::uint16_t* counts;
    const double* doc_values;
    double operator[](std::size_t e) const { return formula(counts[e], doc_values[docs[e]]); }
};

// In order: of equal bounds (0.0 and -0.0) the first is kept.
template <class Weights>
ListedRange scan_in_order(const Weights& weight, std::size_t begin, std::size_t end) {
    ListedRange range;
    for (std::size_t e = begin; e < end; ++e) widen(range, weight[e]);
    return range;
}

// Four independent chains in registers, for a mapped load summarizes every
// column of a file. Only a zero bound can depend on which chain saw it first
// (0.0 and -0.0 compare equal), so such a column is scanned again in order.
template <class Weights>
ListedRange scan_listed(const Weights& weight, std::size_t begin, std::size_t end) {
    ListedRange a, b, c, d;
    std::size_t e = begin;
    for (; e + 4 <= end; e += 4) {
        widen(a, weight[e]);
        widen(b, weight[e + 1]);
        widen(c, weight[e + 2]);
        widen(d, weight[e + 3]);
    }
    // The up to three entries left over are scanned first and the chains merged into their range:
    // of 10 entries the chains read 0 to 7 and this call reads 8 and 9.
    ListedRange range = scan_in_order(weight, e, end);
    for (const ListedRange* chain : {&a, &b, &c, &d}) {
        range.largest = chain->largest > range.largest ? chain->largest : range.largest;
        range.smallest = chain->smallest < range.smallest ? chain->smallest : range.smallest;
        range.numbers += chain->numbers;
    }
    if (range.largest == 0.0 || range.smallest == 0.0) return scan_in_order(weight, begin, end);
    return range;
}

}  // namespace

namespace {

// Parallel passes are split by whole blocks, so a block's maximum is written by one chunk only.
constexpr std::size_t kBlocksPerChunk = 1024;

// The block maximum of the weights weight(first) .. weight(last - 1).
template <class Weight>
float block_bound(Weight weight, std::size_t first, std::size_t last) {
    // NaN compares false, so it is caught apart rather than lost in max.
    double largest = -std::numeric_limits<double>::infinity();
    bool nan = false;
    for (std::size_t e = first; e < last; ++e) {
        const double value = weight(e);
        nan = nan || std::isnan(value);
        largest = value > largest ? value : largest;
    }
    // For an empty range `largest` is still -inf, which becomes the lowest finite float. One NaN
    // makes the bound +inf, so the block can never be passed over on account of its maximum.
    return nan ? std::numeric_limits<float>::infinity() : float_at_or_above(largest);
}

}  // namespace

// Replaces the store's block maxima, or leaves none when it has neither weights per entry nor a
// formula. Packed stores get one maximum per packed block, others one per kBlockMaxEntries
// entries. This function and build_block_maxima_and_summaries call each other, but not in a
// circle: the call at the end is made only for an unpacked store with per-entry weights and with
// offsets that match its size, which the other handles itself.
void build_block_maxima(ListedStore& store) {
    store.block_max = SharedArray<float>();
    if (store.weights.empty() && !store.computes_weights()) return;
    if (store.packed) {
        const PackedPostings& packed = *store.packed;
        std::vector<float> block_max(packed.block_count());
        store.dispatch_packed_weight([&](auto weight) {
            parallel_chunks(block_max.size(), kBlocksPerChunk / 2, [&](std::size_t begin, std::size_t end) {
                // The decode buffers belong to the chunk, so chunks running at once do not share
                // them.
                DocId docs[PackedPostings::kDocRoom];
                std::uint32_t counts[PackedPostings::kEntries];
                for (std::size_t block = begin; block < end; ++block) {
                    const std::size_t n = packed.decode(block, docs, counts);
                    block_max[block] = block_bound([&](std::size_t i) { return weight(counts[i], docs[i]); }, 0, n);
                }
            });
        });
        store.block_max = std::move(block_max);
        return;
    }
    // The one pass that also finds each list's range, over a single list.
    build_block_maxima_and_summaries(store, {0, store.docs->size()});
}

namespace {

// The documents of each kept list, decoded block by block (copied from
// `unpacked_docs` when given): a presence store's weights are read by
// document, so its lists keep nothing else.
void keep_presence_docs(const ListedStore& store, KeptLists& kept, const DocId* unpacked_docs) {
    const PackedPostings& packed = *store.packed;
    parallel_chunks(kept.lists.size(), 1, [&](std::size_t begin, std::size_t end) {
        DocId block_docs[PackedPostings::kDocRoom];
        for (std::size_t k = begin; k < end; ++k) {
            DocId* docs = kept.docs.data() + kept.starts[k];
            const std::size_t list = kept.lists[k];
            if (unpacked_docs != nullptr) {
                std::copy(unpacked_docs + packed.offsets()[list], unpacked_docs + packed.offsets()[list + 1], docs);
                continue;
            }
            for (std::size_t b = packed.first_block(list); b < packed.first_block(list + 1); ++b) {
                // Decoded into room of whole chunks, then copied: the list's
                // own room ends at its last entry.
                const std::size_t n = packed.decode_docs(b, block_docs);
                docs = std::copy(block_docs, block_docs + n, docs);
            }
        }
    });
}

// The documents and weights of each kept list of a store that computes its
// weights.
void keep_computed_entries(const ListedStore& store, KeptLists& kept) {
    const std::vector<std::uint64_t>& offsets = store.packed->offsets();
    kept.weights.resize(kept.docs.size());
    store.dispatch_packed_weight([&](auto weight) {
        parallel_chunks(kept.lists.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                DocId* docs = kept.docs.data() + kept.starts[k];
                double* weights = kept.weights.data() + kept.starts[k];
                const std::size_t list = kept.lists[k];
                store.for_each_packed(offsets[list], offsets[list + 1], [&](DocId doc, std::uint32_t count) {
                    *docs++ = doc;
                    *weights++ = weight(count, doc);
                });
            }
        });
    });
}

}  // namespace

void keep_long_lists(ListedStore& store, std::size_t share, const DocId* unpacked_docs) {
    store.kept = nullptr;
    if (!store.packed) return;
    const PackedPostings& packed = *store.packed;
    const std::vector<std::uint64_t>& offsets = packed.offsets();
    const std::size_t doc_count = store.packed_presence ? store.weight_by_doc.size() : store.doc_values.size();
    auto kept = std::make_shared<KeptLists>();
    std::uint64_t total = 0;
    for (std::size_t list = 0; list < packed.list_count(); ++list) {
        const std::uint64_t entries = offsets[list + 1] - offsets[list];
        // entries >= doc_count / share, rounded up, without overflow.
        if (entries == 0 || share == 0 || entries < doc_count / share + (doc_count % share != 0)) continue;
        kept->lists.push_back(static_cast<std::uint32_t>(list));
        kept->starts.push_back(total);
        total += entries;
    }
    if (kept->lists.empty()) return;
    kept->docs.resize(total);
    if (store.packed_presence)
        keep_presence_docs(store, *kept, unpacked_docs);
    else
        keep_computed_entries(store, *kept);
    store.kept = std::move(kept);
}

// Returns a new store whose entries can be indexed directly. The copy shares what the original
// holds by pointer, and for an unpacked store it is returned as it is.
std::shared_ptr<const ListedStore> unpacked_store(const ListedStore& store) {
    auto unpacked = std::make_shared<ListedStore>(store);
    if (!store.packed) return unpacked;
    std::vector<DocId> docs(store.packed->entries());
    std::vector<std::uint16_t> counts(docs.size());
    store.packed->decode_all(docs.data(), counts.data());
    unpacked->docs = std::make_shared<const SharedArray<DocId>>(std::move(docs));
    // A store of weights per document keeps no counts (they are all one).
    if (store.computes_weights()) unpacked->counts = std::move(counts);
    // Other functions test `packed` first, so it must be cleared for the plain arrays to be read.
    // The kept lists were made from the packed form and go with it.
    unpacked->packed = nullptr;
    unpacked->kept = nullptr;
    // Maxima per packed block do not fit entries numbered so; whoever needs
    // maxima of the unpacked form builds them.
    unpacked->block_max = SharedArray<float>();
    return unpacked;
}

// Sets the column's range and NaN flag by reading its entries. The fields are reset first, so a
// column without listed entries, or with nothing but NaN, reports 0.0 for both bounds.
void summarize_listed(WeightColumn& column) {
    column.listed_max = 0.0;
    column.listed_min = 0.0;
    column.listed_has_nan = false;
    if (!column.listed) return;
    const ListedStore& store = *column.listed;
    ListedRange range;
    if (store.packed) {
        // In order: the result is the one the four chains give (they differ
        // only in the order of zeros, and then scan again in order).
        store.dispatch_packed_weight([&](auto weight) {
            store.for_each_packed(column.listed_begin, column.listed_end,
                                  [&](DocId doc, std::uint32_t count) { widen(range, weight(count, doc)); });
        });
    } else if (store.weights.empty() && store.computes_weights()) {
        store.formula.dispatch([&](auto formula) {
            const ComputedWeights<decltype(formula)> weights{formula, store.docs->data(), store.counts.data(),
                                                             store.doc_values.data()};
            range = scan_listed(weights, column.listed_begin, column.listed_end);
        });
    } else {
        range = scan_listed(ListedWeights{store.docs->data(), store.weights.empty() ? nullptr : store.weights.data(),
                                          store.weight_by_doc.data()},
                            column.listed_begin, column.listed_end);
    }
    const std::size_t count = column.listed_end - column.listed_begin;
    // The range counts only weights that are not NaN, so 4 numbers among 5 entries mean that one
    // was NaN.
    column.listed_has_nan = range.numbers < count;
    if (range.numbers == 0) return;
    column.listed_max = range.largest;
    column.listed_min = range.smallest;
}

namespace {

// A list that a chunk holds only part of, and the range of that part.
struct CutList {
    std::size_t list;
    ListedRange range;
};

// A list's range and a block's maximum so far.
struct PartScan {
    ListedRange range;
    // The block fields start over at each block's end and the range at each list's end. The two
    // seldom coincide, which is why they are reset separately.
    double block_largest = -std::numeric_limits<double>::infinity();
    bool block_nan = false;
};

// The weights [from, to), of one list and one block, added to `scan`.
template <class Weight>
PartScan scan_part(Weight weight, std::size_t from, std::size_t to, PartScan scan) {
    // The part's own maximum, begun here, so that the compiler keeps it in a
    // register rather than in the caller's frame.
    double largest = -std::numeric_limits<double>::infinity();
    bool nan = false;
    for (std::size_t e = from; e < to; ++e) {
        const double value = weight(e);
        // One read of the weight serves both the list's range and the block's maximum, which
        // spares a second evaluation of the formula.
        widen(scan.range, value);
        nan = nan || std::isnan(value);
        largest = value > largest ? value : largest;
    }
    scan.block_nan = scan.block_nan || nan;
    scan.block_largest = largest > scan.block_largest ? largest : scan.block_largest;
    return scan;
}

// One pass over the entries in order, in chunks of whole blocks: each block's
// maximum, and each list's range (lists cut by a chunk's edges are combined
// afterwards, in entry order).
template <class Weight>
void fill_maxima_and_ranges(Weight weight, const std::vector<std::uint64_t>& offsets, std::vector<float>& block_max,
                            std::vector<ListedRange>& ranges) {
    // There must be at least one entry: the search below needs a list that contains `begin`.
    const std::size_t entries = static_cast<std::size_t>(offsets.back());
    std::mutex cuts_guard;
    std::vector<std::pair<std::size_t, std::vector<CutList>>> cuts_by_chunk;
    parallel_chunks(block_max.size(), kBlocksPerChunk, [&](std::size_t first_block, std::size_t end_block) {
        const std::size_t begin = first_block * kBlockMaxEntries;
        const std::size_t end = std::min(entries, end_block * kBlockMaxEntries);
        std::vector<CutList> cuts;
        // The non-empty list that holds `begin`.
        std::size_t list = static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), begin) -
                                                    offsets.begin()) - 1;
        PartScan scan;
        // Each step runs to the nearer of the block's end and the list's end. With blocks of 4 and
        // offsets {0, 3, 3, 10}, the steps stop at 3 (list 0 done), 4 (block 0 done), 8 (block 1
        // done) and 10 (block 2 and list 2 done); list 1 is empty and skipped.
        for (std::size_t e = begin; e < end;) {
            const std::size_t block_end = std::min(end, (e / kBlockMaxEntries + 1) * kBlockMaxEntries);
            const std::size_t list_end = static_cast<std::size_t>(offsets[list + 1]);
            const std::size_t stop = std::min(block_end, list_end);
            scan = scan_part(weight, e, stop, scan);
            e = stop;
            if (e == block_end) {
                // e is one past the block's last entry, so e - 1 names the block even when the
                // last block is short.
                block_max[(e - 1) / kBlockMaxEntries] =
                    scan.block_nan ? std::numeric_limits<float>::infinity() : float_at_or_above(scan.block_largest);
                scan.block_largest = -std::numeric_limits<double>::infinity();
                scan.block_nan = false;
            }
            if (e != list_end) continue;
            // A list begun before this chunk has only its tail here, so it goes to `cuts`.
            // ranges[list] is written directly only by the one chunk that holds the whole list, so
            // it needs no lock.
            if (offsets[list] < begin) cuts.push_back({list, scan.range}); else ranges[list] = scan.range;
            scan.range = ListedRange();
            // This exit must come before the step to the next list, which would run past the
            // offsets after the last entry.
            if (e == end) break;
            // Skips empty lists, which end where they begin. Their ranges stay as constructed,
            // with no numbers.
            do ++list; while (offsets[list + 1] == e);
        }
        // The last list goes on in the next chunk, so this part of its range is handed over as
        // well.
        if (end < offsets[list + 1]) cuts.push_back({list, scan.range});
        const std::lock_guard<std::mutex> lock(cuts_guard);
        cuts_by_chunk.emplace_back(begin, std::move(cuts));
    });
    // Chunks may finish in any order. Sorting by first entry restores entry order, which extend
    // needs to keep the earlier of 0.0 and -0.0.
    std::sort(cuts_by_chunk.begin(), cuts_by_chunk.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [chunk_begin, cuts] : cuts_by_chunk)
        for (const CutList& cut : cuts) extend(ranges[cut.list], cut.range);
}

}  // namespace

// Builds the block maxima and, in the same pass, a summary of each list in `offsets`. The result
// is empty when that pass does not apply: the store is packed without weights of its own, has
// neither per-entry weights nor a formula, or the offsets do not end at its entry count. The
// maxima are then built alone, and the caller has to get the summaries another way.
std::vector<ListedSummary> build_block_maxima_and_summaries(ListedStore& store,
                                                            const std::vector<std::uint64_t>& offsets) {
    const bool per_entry = !store.weights.empty() || (store.computes_weights() && !store.packed);
    if (!per_entry || offsets.empty() || offsets.back() != store.docs->size()) {
        build_block_maxima(store);
        return {};
    }
    const std::size_t entries = store.docs->size();
    // Rounded up so that a short last block gets a maximum too: 10 entries in blocks of 4 make 3.
    std::vector<float> block_max((entries + kBlockMaxEntries - 1) / kBlockMaxEntries);
    std::vector<ListedRange> ranges(offsets.size() - 1);
    if (entries > 0) {
        if (!store.weights.empty()) {
            const double* weights = store.weights.data();
            fill_maxima_and_ranges([weights](std::size_t e) { return weights[e]; }, offsets, block_max, ranges);
        } else {
            const DocId* docs = store.docs->data();
            const std::uint16_t* counts = store.counts.data();
            const double* values = store.doc_values.data();
            store.formula.dispatch([&](auto formula) {
                fill_maxima_and_ranges([&](std::size_t e) { return formula(counts[e], values[docs[e]]); }, offsets,
                                       block_max, ranges);
            });
        }
    }
    store.block_max = std::move(block_max);
    std::vector<ListedSummary> summaries(ranges.size());
    for (std::size_t list = 0; list < ranges.size(); ++list)
        summaries[list] = summary_of(ranges[list], offsets[list + 1] - offsets[list]);
    return summaries;
}

// Fills the same three fields as summarize_listed, from a summary already computed, so the
// column's entries are not read again.
void apply_summary(const ListedSummary& summary, WeightColumn& column) {
    column.listed_max = summary.max;
    column.listed_min = summary.min;
    column.listed_has_nan = summary.has_nan;
}

// Finds the column's range from its ranks instead of its weights. The column must have a listed
// store with a rank index. Lower ranks hold larger weights, so the first and last ranked entries
// give both bounds: with ranks {2, 5, 9} and 8 ranked documents, rank 2 gives the largest and rank
// 5 the smallest, and only rank 9 is looked at by itself.
void summarize_ranked(WeightColumn& column) {
    const ListedStore& store = *column.listed;
    const RankIndex& index = *store.rank_index;
    const DocId* const ranks = index.ranks.data();
    const DocId* const begin = ranks + column.listed_begin;
    const DocId* const end = ranks + column.listed_end;
    // A column's ranks ascend: its ranked entries come first (most columns
    // hold no unranked one, told by their last rank alone).
    const DocId* const unranked =
        begin == end || end[-1] < index.ranked_count ? end : std::lower_bound(begin, end, index.ranked_count);
    ListedRange range;
    if (unranked != begin) {
        range.largest = index.weight_of_rank[*begin];
        range.smallest = index.weight_of_rank[*(unranked - 1)];
        // Which of 0.0 and -0.0 bounds the range depends on the entries'
        // order, which ranks do not keep: read them in order.
        if (range.smallest == 0.0) return summarize_listed(column);
        // Ranked weights are finite, so each counts as a number. They are also at least zero, so a
        // zero largest would imply a zero smallest, and testing the smallest was enough.
        range.numbers = static_cast<std::size_t>(unranked - begin);
    }
    // Unranked weights are never zero (zeros are ranked), so no sign ties.
    for (const DocId* at = unranked; at != end; ++at) widen(range, index.weight_of_rank[*at]);
    const std::size_t count = column.listed_end - column.listed_begin;
    column.listed_max = 0.0;
    column.listed_min = 0.0;
    // Of the entries, only unranked ones can be NaN, and widen did not count those.
    column.listed_has_nan = range.numbers < count;
    if (range.numbers == 0) return;
    column.listed_max = range.largest;
    column.listed_min = range.smallest;
}

// Splits dense values into a fill value and a list of the documents that differ from it;
// expand_column reverses this. {0, 2.5, 0} becomes fill 0 with document 1 listed at 2.5. Unlike
// make_absent_rule, it puts the differing values in the listed store, and the absent rule has no
// exceptions.
WeightColumn compress_column(const std::vector<double>& values) {
    WeightColumn column;
    column.length = values.size();
    const std::uint64_t fill_bits = most_frequent_bits(values);
    auto rule = std::make_shared<AbsentRule>();
    std::memcpy(&rule->fill, &fill_bits, sizeof fill_bits);
    column.absent = std::move(rule);
    std::vector<DocId> docs;
    std::vector<double> weights;
    for (std::size_t doc = 0; doc < values.size(); ++doc) {
        if (bits_of(values[doc]) != fill_bits) {
            docs.push_back(static_cast<DocId>(doc));
            weights.push_back(values[doc]);
        }
    }
    // When all values have the same bits, the column gets no listed store at all.
    if (!docs.empty()) {
        docs.shrink_to_fit();
        weights.shrink_to_fit();
        // The size has to be read before `docs` is moved into the store.
        column.listed_end = docs.size();
        auto listed = std::make_shared<ListedStore>();
        listed->docs = std::make_shared<const SharedArray<DocId>>(std::move(docs));
        listed->weights = std::move(weights);
        build_block_maxima(*listed);
        column.listed = std::move(listed);
    }
    summarize_listed(column);
    return column;
}

// Writes the column out as one value per document. The order matters: the fill first, then the
// rule's exceptions, then the listed entries, so a listed weight overrides whatever the absent
// rule says. Documents at or beyond the column's length are skipped, which keeps writes inside
// `out`. The column must have an absent rule, since it is read without a test.
void expand_column(const WeightColumn& column, std::vector<double>& out) {
    const AbsentRule& absent = *column.absent;
    out.assign(column.length, absent.fill);
    for (std::size_t i = 0; i < absent.exception_docs.size(); ++i)
        if (absent.exception_docs[i] < column.length) out[absent.exception_docs[i]] = absent.exception_values[i];
    if (!column.listed) return;
    const ListedStore& listed = *column.listed;
    if (listed.packed) {
        listed.dispatch_packed_weight([&](auto weight) {
            listed.for_each_packed(column.listed_begin, column.listed_end, [&](DocId doc, std::uint32_t count) {
                if (doc < column.length) out[doc] = weight(count, doc);
            });
        });
        return;
    }
    for (std::size_t e = column.listed_begin; e < column.listed_end; ++e) {
        const DocId doc = (*listed.docs)[e];
        if (doc < column.length) out[doc] = listed.weight_of(e);
    }
}

namespace {

// The documents in rank order, their weights, and which are ranked; the
// ranks of the postings are left to the caller.
std::shared_ptr<RankIndex> ordered_by_weight(const std::vector<double>& weight_by_doc) {
    // NaN, infinities and negative weights are not rankable; -0.0 is, because it compares equal to
    // 0.0.
    auto rankable = [&](DocId doc) { return weight_by_doc[doc] >= 0.0 && std::isfinite(weight_by_doc[doc]); };
    auto index = std::make_shared<RankIndex>();
    std::vector<DocId> doc_of_rank(weight_by_doc.size());
    for (std::size_t doc = 0; doc < weight_by_doc.size(); ++doc) doc_of_rank[doc] = static_cast<DocId>(doc);
    // Two unrankable documents compare as equal, so NaN never decides the order and the stable
    // sort keeps them by ascending document. Weights {1, NaN, 3, 1} give the order 2, 0, 3, 1,
    // with three documents ranked.
    std::stable_sort(doc_of_rank.begin(), doc_of_rank.end(), [&](DocId a, DocId b) {
        if (rankable(a) != rankable(b)) return rankable(a);
        return rankable(a) && weight_by_doc[a] > weight_by_doc[b];
    });
    std::vector<double> weight_of_rank;
    std::vector<DocId> unranked_docs;
    weight_of_rank.reserve(weight_by_doc.size());
    for (const DocId doc : doc_of_rank) {
        weight_of_rank.push_back(weight_by_doc[doc]);
        if (rankable(doc)) {
            ++index->ranked_count;
        } else {
            unranked_docs.push_back(doc);
        }
    }
    std::sort(unranked_docs.begin(), unranked_docs.end());
    index->doc_of_rank = std::move(doc_of_rank);
    index->weight_of_rank = std::move(weight_of_rank);
    index->unranked_docs = std::move(unranked_docs);
    return index;
}

}  // namespace

std::shared_ptr<const RankIndex> build_rank_index(const FreqStore& freq, const Postings& postings,
                                                  const std::vector<double>& weight_by_doc) {
    std::shared_ptr<RankIndex> index = ordered_by_weight(weight_by_doc);
    // The document order must be complete first: it is the input from which the postings' ranks
    // are made.
    index->ranks = rank_postings(freq, postings, index->doc_of_rank.data(), index->doc_of_rank.size());
    return index;
}

namespace {

// A document with its weight, placed in the order of a rank index: ranked
// documents first, by decreasing weight, ties by ascending document, then the
// unranked ones by ascending document (the order ordered_by_weight's stable
// sort gives).
struct RankedDoc {
    DocId doc;
    double weight;

    // Must accept the same weights as the test in ordered_by_weight, or an edited index would
    // differ from a rebuilt one.
    bool rankable() const { return weight >= 0.0 && std::isfinite(weight); }
    bool before(const RankedDoc& other) const {
        const bool ranked = rankable();
        if (ranked != other.rankable()) return ranked;
        if (ranked && weight != other.weight) return weight > other.weight;
        // The explicit tie by document takes the place of the stable sort, which cannot help when
        // two separate sequences are merged.
        return doc < other.doc;
    }
};

}  // namespace

// Derives the rank index after an edit from the old one. Added documents are sorted and merged
// into the old rank order, and the postings' ranks are then mapped or merged instead of computed
// anew. Returns nullptr when the old index does not fit the old counts or when the remaining
// documents are no longer in order under their new weights. `in_place`, if it is the very array
// behind old.ranks, is overwritten by a removal, and the old index's ranks are then no longer
// valid.
std::shared_ptr<const RankIndex> edited_rank_index(const RankIndex& old, const std::vector<std::uint64_t>& old_offsets,
                                                   const DocumentEdit& edit, const Postings& postings,
                                                   const Postings& added, const std::vector<double>& weight_by_doc,
                                                   std::shared_ptr<std::vector<DocId>> in_place) {
    const std::uint64_t old_n = edit.old_doc_count;
    const std::size_t old_entries = old_offsets.empty() ? 0 : old_offsets.back();
    if (old.doc_of_rank.size() != old_n || old.ranks.size() != old_entries) return nullptr;
    // A buffer other than the one old.ranks reads is dropped, and a new one is allocated later.
    if (in_place && (in_place->data() != old.ranks.data() || in_place->size() != old_entries)) in_place.reset();
    const std::size_t n = weight_by_doc.size();
    const std::vector<DocId>* new_id = edit.removed != nullptr ? &edit.new_id : nullptr;
    // The added documents in order, then merged into the old ones' old order
    // (under their new ids): when that order still holds, the result is the
    // order a full sort gives, without sorting every document again.
    std::vector<RankedDoc> added_docs;
    // Added documents are numbered from the old count up: with 5 before and 7 now, they are 5 and
    // 6.
    for (std::size_t doc = old_n; doc < n; ++doc) added_docs.push_back({static_cast<DocId>(doc), weight_by_doc[doc]});
    std::sort(added_docs.begin(), added_docs.end(),
              [](const RankedDoc& a, const RankedDoc& b) { return a.before(b); });
    std::vector<DocId> doc_of_rank;
    std::vector<double> weight_of_rank;
    doc_of_rank.reserve(n);
    weight_of_rank.reserve(n);
    // Each old rank's new one, kRemovedDoc for a removed document's.
    std::vector<DocId> new_rank_of_old(old_n, DocumentEdit::kRemovedDoc);
    std::vector<DocId> rank_of_added(added_docs.size());
    std::size_t next_added = 0;
    auto place = [&](const RankedDoc& ranked) {
        doc_of_rank.push_back(ranked.doc);
        weight_of_rank.push_back(ranked.weight);
    };
    auto take_added = [&] {
        // Indexed by the document's place among the added ones, not by its sorted position,
        // because the added postings are looked up that way. The rank is the size before `place`
        // appends.
        rank_of_added[added_docs[next_added].doc - old_n] = static_cast<DocId>(doc_of_rank.size());
        place(added_docs[next_added++]);
    };
    bool first = true;
    RankedDoc previous{0, 0.0};
    // Old order 2, 0, 1 with weights 3, 2, 1 and an added document 3 of weight 2.5 give the order
    // 2, 3, 0, 1. Old ranks 0, 1, 2 become 0, 2, 3, and the added document gets rank 1.
    for (std::uint64_t rank = 0; rank < old_n; ++rank) {
        const DocId old_doc = old.doc_of_rank[rank];
        const DocId doc = new_id != nullptr ? (*new_id)[old_doc] : old_doc;
        // A removed document keeps the kRemovedDoc that new_rank_of_old was filled with, and the
        // removal loop drops its entries by that mark.
        if (doc == DocumentEdit::kRemovedDoc) continue;
        const RankedDoc current{doc, weight_by_doc[doc]};
        // A document out of order (weights that tied now differ, or the
        // reverse) means the old ranks cannot map in order: refuse.
        if (!first && !previous.before(current)) return nullptr;
        while (next_added < added_docs.size() && added_docs[next_added].before(current)) take_added();
        new_rank_of_old[rank] = static_cast<DocId>(doc_of_rank.size());
        place(current);
        previous = current;
        first = false;
    }
    while (next_added < added_docs.size()) take_added();
    auto index = std::make_shared<RankIndex>();
    while (index->ranked_count < n && RankedDoc{0, weight_of_rank[index->ranked_count]}.rankable()) ++index->ranked_count;
    // The unranked documents come last, already ascending.
    index->unranked_docs = std::vector<DocId>(doc_of_rank.begin() + static_cast<std::ptrdiff_t>(index->ranked_count),
                                              doc_of_rank.end());
    const DocId* const old_ranks = old.ranks.data();
    const DocId* const rank_map = new_rank_of_old.data();
    // The last refusal lies behind, so the caller's buffer is untouched whenever nullptr is
    // returned. The remaining documents keep their relative order, so each list's mapped ranks
    // still ascend.
    if (new_id != nullptr) {
        // Written unconditionally, kept by advancing: no branch on the flags.
        // In place, each entry is written at or before the one it reads.
        std::shared_ptr<std::vector<DocId>> edited =
            in_place ? std::move(in_place) : std::make_shared<std::vector<DocId>>(old_entries);
        DocId* const ranks = edited->data();
        std::size_t out = 0;
        for (std::size_t e = 0; e < old_entries; ++e) {
            // Read before the write, which in place may hit the same element. With the map {0,
            // removed, 1}, the old ranks 0, 1, 2 leave 0, 1: the removed mark is overwritten by
            // the next entry, and resize cuts off any left at the end.
            const DocId now = rank_map[old_ranks[e]];
            ranks[out] = now;
            out += now != DocumentEdit::kRemovedDoc;
        }
        edited->resize(out);
        index->doc_of_rank = std::move(doc_of_rank);
        index->weight_of_rank = std::move(weight_of_rank);
        index->ranks = SharedArray<DocId>(std::move(edited));
        return index;
    }
    std::vector<DocId> ranks(postings.offsets.empty() ? 0 : postings.offsets.back());
    // Terms beyond the old ones have no old entries, so both bounds of their old range are 0 and
    // only added ranks are written.
    const std::size_t old_terms = old_offsets.empty() ? 0 : old_offsets.size() - 1;
    std::vector<DocId> extra;
    for (std::size_t term = 0; term + 1 < postings.offsets.size(); ++term) {
        DocId* out = ranks.data() + postings.offsets[term];
        std::size_t e = term < old_terms ? old_offsets[term] : 0;
        const std::size_t old_end = term < old_terms ? old_offsets[term + 1] : 0;
        extra.clear();
        // `added` needs offsets for every term of `postings`, and its documents count from 0. Each
        // term's range in `postings` must be as long as its old and added entries together.
        for (std::size_t a = added.offsets[term]; a < added.offsets[term + 1]; ++a)
            extra.push_back(rank_of_added[(*added.docs)[a]]);
        // The added postings do not come in rank order: added documents 0 and 1 may have ranks 7
        // and 3.
        std::sort(extra.begin(), extra.end());
        // Merges two ascending runs: mapped old ranks 0, 4 and an added 2 give 0, 2, 4. Nothing
        // was removed on this path, so each old rank has a new one.
        for (const DocId rank : extra) {
            for (; e < old_end && rank_map[old_ranks[e]] < rank; ++e) *out++ = rank_map[old_ranks[e]];
            *out++ = rank;
        }
        for (; e < old_end; ++e) *out++ = rank_map[old_ranks[e]];
    }
    index->doc_of_rank = std::move(doc_of_rank);
    index->weight_of_rank = std::move(weight_of_rank);
    index->ranks = std::move(ranks);
    return index;
}

// Slots are given in the order terms first arrive: setting term 7 and then term 3 puts them in
// slots 0 and 1. Setting a term again replaces its column in the same slot, so columns_ and
// term_of_slot_ stay in step.
void WeightTable::set(TermId id, WeightColumn column) {
    if (id >= slot_of_term_.size()) slot_of_term_.resize(static_cast<std::size_t>(id) + 1, kNoSlot);
    if (slot_of_term_[id] == kNoSlot) {
        // The slot number is the size before the push, which is the index the new column gets.
        slot_of_term_[id] = static_cast<std::uint32_t>(columns_.size());
        columns_.push_back(std::move(column));
        term_of_slot_.push_back(id);
    } else {
        columns_[slot_of_term_[id]] = std::move(column);
    }
}

void WeightTable::clear() {
    slot_of_term_.clear();
    columns_.clear();
    term_of_slot_.clear();
}

std::size_t WeightTable::memory_bytes() const {
    std::size_t bytes = slot_of_term_.capacity() * sizeof(std::uint32_t) + columns_.capacity() * sizeof(WeightColumn) +
                        term_of_slot_.capacity() * sizeof(TermId);
    std::unordered_set<const void*> counted;
    // True only for the first sight of a non-null pointer, so a store that several columns share
    // is counted once and a missing one is never read.
    auto first_time = [&](const void* store) { return store != nullptr && counted.insert(store).second; };
    for (const WeightColumn& column : columns_) {
        if (first_time(column.absent.get()))
            bytes += sizeof(AbsentRule) + column.absent->exception_docs.capacity() * sizeof(DocId) +
                     column.absent->exception_values.capacity() * sizeof(double);
        if (!first_time(column.listed.get())) continue;
        const ListedStore& listed = *column.listed;
        bytes += sizeof(ListedStore) + listed.weights.owned_bytes() + listed.weight_by_doc.owned_bytes() +
                 listed.counts.owned_bytes() + listed.doc_values.owned_bytes() + listed.block_max.owned_bytes();
        // Different listed stores can share these parts, as a store and its unpacked_store copy
        // share a rank index, so each is checked by its own pointer.
        if (first_time(listed.docs.get())) bytes += listed.docs->owned_bytes();
        if (first_time(listed.packed.get())) bytes += sizeof(PackedPostings) + listed.packed->memory_bytes();
        if (first_time(listed.kept.get())) bytes += listed.kept->memory_bytes();
        if (first_time(listed.rank_index.get())) {
            const RankIndex& index = *listed.rank_index;
            bytes += sizeof(RankIndex) + index.doc_of_rank.owned_bytes() + index.weight_of_rank.owned_bytes() +
                     index.ranks.owned_bytes() + index.unranked_docs.owned_bytes();
        }
    }
    return bytes;
}

}  // namespace rankvane
