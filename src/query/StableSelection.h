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

// Sorts candidates (ascending documents, no NaN) by descending score,
// stably: a least-significant-digit radix sort on the score's bits, 11 at a
// time (six passes at most), skipping the digits that all keys share.
inline void sort_by_score_stably(std::vector<Candidate>& kept, std::vector<Candidate>& scratch) {
    constexpr unsigned kDigitBits = 11;
    constexpr unsigned kDigits = (64 + kDigitBits - 1) / kDigitBits;
    constexpr std::uint64_t kDigitMask = (std::uint64_t{1} << kDigitBits) - 1;
    const std::size_t count = kept.size();
    if (count < 2) return;
    std::vector<std::uint32_t> histograms(kDigits << kDigitBits, 0);
    for (const Candidate& candidate : kept) {
        const std::uint64_t key = descending_key(candidate.score);
        for (unsigned d = 0; d < kDigits; ++d)
            ++histograms[(d << kDigitBits) + ((key >> (kDigitBits * d)) & kDigitMask)];
    }
    scratch.resize(count);
    Candidate* from = kept.data();
    Candidate* to = scratch.data();
    const std::uint64_t first_key = descending_key(from[0].score);
    for (unsigned d = 0; d < kDigits; ++d) {
        std::uint32_t* histogram = histograms.data() + (d << kDigitBits);
        if (histogram[(first_key >> (kDigitBits * d)) & kDigitMask] == count) continue;
        std::uint32_t offset = 0;
        for (std::uint64_t bucket = 0; bucket <= kDigitMask; ++bucket) {
            const std::uint32_t size = histogram[bucket];
            histogram[bucket] = offset;
            offset += size;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t key = descending_key(from[i].score);
            to[histogram[(key >> (kDigitBits * d)) & kDigitMask]++] = from[i];
        }
        std::swap(from, to);
    }
    if (from != kept.data()) std::copy(from, from + count, kept.data());
}

}  // namespace rankvane
