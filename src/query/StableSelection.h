#pragma once

// Selection for candidates gathered in ascending document order and holding
// no NaN. Every step keeps that order, so ties stay by ascending index and a
// stable sort by score alone gives the total order of the rankings: no
// comparison sort, whose mispredicted branches cost more than the scoring
// once n reaches the hundreds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "query/TopNHeap.h"

namespace rankvane {

// Cuts the `count` candidates at `kept` (ascending documents, no NaN, more
// than `keep` of them) to their best `keep`, in the same order: every score
// above the keep-th best, then as many of the scores equal to it as fit,
// lowest documents first. Returns the keep-th best score. `scores` is
// scratch.
inline double keep_best_in_order(Candidate* kept, std::size_t count, std::size_t keep, std::vector<double>& scores) {
    scores.resize(count);
    for (std::size_t i = 0; i < count; ++i) scores[i] = kept[i].score;
    const auto nth = scores.begin() + static_cast<std::ptrdiff_t>(keep - 1);
    std::nth_element(scores.begin(), nth, scores.end(), std::greater<double>());
    const double bar = *nth;
    std::size_t above = 0;
    for (auto it = scores.begin(); it != nth; ++it) above += *it > bar;
    std::size_t ties_left = keep - above;
    std::size_t out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Candidate candidate = kept[i];
        const bool tie = candidate.score == bar && ties_left > 0;
        kept[out] = candidate;
        out += (candidate.score > bar) | tie;
        ties_left -= tie;
    }
    return bar;
}

// An unsigned key that orders scores from the highest down; +0.0 and -0.0
// compare equal, as they do as numbers.
inline std::uint64_t descending_key(double score) {
    if (score == 0.0) score = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &score, sizeof bits);
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    const std::uint64_t ascending = (bits & kSign) ? ~bits : (bits | kSign);
    return ~ascending;
}

namespace stable_selection_detail {

// Below this many candidates an insertion sort costs less than a pass.
constexpr std::size_t kInsertionSortMax = 24;

inline void insertion_sort_by_key(Candidate* items, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) {
        const Candidate item = items[i];
        const std::uint64_t key = descending_key(item.score);
        std::size_t j = i;
        for (; j > 0 && descending_key(items[j - 1].score) > key; --j) items[j] = items[j - 1];
        items[j] = item;
    }
}

constexpr unsigned kMaxDigitBits = 11;

// Sorts `count` candidates stably by key, most significant digit first,
// on the highest bits in which they differ; `scratch` holds as many. Each
// level's counts per digit sit in `runs` at 2^kMaxDigitBits * depth, on the
// heap: a thread's stack may be small. Only the first `limit` places are
// sure to be sorted: buckets wholly past them are left as scattered, so a
// top n costs a pass over all candidates and a sort of about n.
inline void radix_sort_by_key(Candidate* items, Candidate* scratch, std::size_t count,
                              std::vector<std::uint32_t>& runs, std::size_t depth, std::size_t limit) {
    if (count <= kInsertionSortMax) {
        insertion_sort_by_key(items, count);
        return;
    }
    std::uint64_t lowest = ~std::uint64_t{0};
    std::uint64_t highest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t key = descending_key(items[i].score);
        lowest = std::min(lowest, key);
        highest = std::max(highest, key);
    }
    if (lowest == highest) return;  // all tied: already in document order
    // About two buckets per candidate, and never more than 2^11.
    unsigned digit_bits = 1;
    while (digit_bits < kMaxDigitBits && (std::size_t{1} << digit_bits) < 2 * count) ++digit_bits;
    const unsigned top_bit = 63 - static_cast<unsigned>(__builtin_clzll(lowest ^ highest));
    const unsigned shift = top_bit + 1 > digit_bits ? top_bit + 1 - digit_bits : 0;
    const std::uint64_t mask = (std::uint64_t{1} << digit_bits) - 1;
    // Counts per digit, then where each digit's run starts; the scatter
    // moves each start to its run's end, which is the next run's start.
    const std::size_t level = depth << kMaxDigitBits;
    if (runs.size() < level + (std::size_t{1} << kMaxDigitBits)) runs.resize(level + (std::size_t{1} << kMaxDigitBits));
    std::uint32_t* counts = runs.data() + level;
    std::fill(counts, counts + mask + 1, 0);
    for (std::size_t i = 0; i < count; ++i) ++counts[(descending_key(items[i].score) >> shift) & mask];
    std::uint32_t start = 0;
    for (std::uint64_t digit = 0; digit <= mask; ++digit) {
        const std::uint32_t size = counts[digit];
        counts[digit] = start;
        start += size;
    }
    for (std::size_t i = 0; i < count; ++i)
        scratch[counts[(descending_key(items[i].score) >> shift) & mask]++] = items[i];
    std::memcpy(items, scratch, count * sizeof(Candidate));
    std::uint32_t run_start = 0;
    for (std::uint64_t digit = 0; digit <= mask && run_start < limit; ++digit) {
        // A deeper level may grow `runs`: this level's counts are read anew.
        const std::uint32_t run_end = runs[level + digit];
        if (run_end - run_start > 1)
            radix_sort_by_key(items + run_start, scratch + run_start, run_end - run_start, runs, depth + 1,
                              limit - run_start);
        run_start = run_end;
    }
}

}  // namespace stable_selection_detail

// The best `keep` candidates (ascending documents, no NaN) by descending
// score, stably: every score above the keep-th best, then as many of the
// scores equal to it as fit, lowest documents first; the rest are dropped.
// A radix sort from the most significant of the bits in which the scores
// differ, down to insertion sorts of the small buckets.
inline void sort_best_by_score_stably(std::vector<Candidate>& kept, std::size_t keep,
                                      std::vector<Candidate>& scratch) {
    scratch.resize(kept.size());
    std::vector<std::uint32_t> runs;
    stable_selection_detail::radix_sort_by_key(kept.data(), scratch.data(), kept.size(), runs, 0, keep);
    if (kept.size() > keep) kept.resize(keep);
}

}  // namespace rankvane
