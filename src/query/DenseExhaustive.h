#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "query/AllowedDocs.h"
#include "query/QueryPlan.h"

namespace rankvane {

struct Candidate;

// The exhaustive top n by a plain dense accumulator, for queries whose every
// absent product is +-0 (no term adds anything to the documents it does not
// list): each listed product is added where it falls, and one ascending pass
// over the touched documents both selects the best n and clears the
// accumulator, so it holds +0.0 for every document between queries.
class DenseAccumulator {
public:
    // Whether the query allows it, and lists enough entries for a sum per
    // document to pay.
    static bool applies(const QueryPlan& plan);
    // Only for a query it applies to. With `allowed`, only allowed documents
    // are selected.
    void top_n(const QueryPlan& plan, std::uint64_t n, std::vector<double>& scores, std::vector<std::uint64_t>& docs,
               const AllowedDocs* allowed = nullptr);

    // Where a bar sampled from the sums sits, in percent of n: near 1.5n
    // it lets few more than n through. Below 100 it lets fewer than n
    // through, and every primed selection runs again: the core test sets it
    // so to check that path.
    std::uint64_t bar_rank_percent = 150;

    // Whether a top n over `doc_count` documents samples its sums for a bar.
    static bool sampling_pays(std::uint64_t doc_count, std::uint64_t n, std::uint64_t bar_rank_percent);

private:
    // Documents per tile of a full scan that samples no bar: the terms add
    // to one tile's sums, which the scan then reads and clears while they
    // are still in the core's own cache, instead of from the shared one.
    static constexpr std::uint64_t kTileDocs = std::uint64_t{1} << 14;

    // A sum per document, and a bit per document touched by the current query.
    void prepare(std::uint64_t doc_count);
    // Adds one term's listed products, marking the documents it touches when
    // the selection will look for them.
    template <bool kTrackTouched>
    void accumulate(const PlannedTerm& term, double idf);
    void accumulate_terms(const QueryPlan& plan, bool full_scan);
    // Adds the term's products from entry `at` on at documents below
    // `limit`; returns the entry the next tile starts at.
    std::size_t accumulate_below(const PlannedTerm& term, double idf, std::size_t at, DocId limit);
    // A full scan that samples no bar, tile by tile: every term's products
    // in a tile, then the tile's selection.
    void top_n_in_tiles(const QueryPlan& plan, std::uint64_t n, std::vector<double>& scores,
                        std::vector<std::uint64_t>& docs);
    // `allowed`: the packed flags of a filter (null: none); only without a full scan.
    void select_and_clear(const QueryPlan& plan, std::uint64_t n, bool full_scan, const std::uint64_t* allowed,
                          std::vector<double>& scores, std::vector<std::uint64_t>& docs);
    void collect_untouched(std::uint64_t doc_count, std::size_t keep, const std::uint64_t* allowed,
                           std::vector<std::uint64_t>& untouched) const;
    // Gathers the documents (every one with `full_scan`, else the touched
    // ones) that may rank in the best `keep`; with `primed`, only those
    // scoring at least `sampled` until the first cut. False when the sampled
    // bar let fewer than `keep` through. A full scan leaves every sum +0.0.
    bool gather_best(std::uint64_t doc_count, std::size_t keep, bool full_scan, const std::uint64_t* allowed,
                     bool primed, double sampled, std::vector<Candidate>& kept, bool& kept_has_nan);
    void clear(std::uint64_t doc_count, bool full_scan);

    std::vector<double> dense_scores_;
    std::vector<std::uint64_t> dense_touched_;
    std::vector<double> dense_sample_;
    std::vector<std::size_t> tile_entries_;  // per term, where its next tile starts
};

}  // namespace rankvane
