#pragma once

// Bounds of listed weights that every pass building a store computes alike:
// a list's range, scanned in entry order, and a block's maximum as a float.

#include <cmath>
#include <cstddef>
#include <limits>

#include "index/WeightTable.h"

namespace rankvane {

struct ListedRange {
    double largest = -std::numeric_limits<double>::infinity();
    double smallest = std::numeric_limits<double>::infinity();
    std::size_t numbers = 0;  // weights that are not NaN
};

// NaN fails both comparisons, so it never becomes a bound; of equal bounds
// (0.0 and -0.0) the first is kept.
inline void widen(ListedRange& range, double w) {
    range.largest = w > range.largest ? w : range.largest;
    range.smallest = w < range.smallest ? w : range.smallest;
    range.numbers += w == w;
}

// The bounds of weights read after those of `earlier`, added to it: ties
// keep the earlier bound, as one scan in order does, so ranges of a list's
// consecutive parts combine to the range of the whole.
inline void extend(ListedRange& earlier, const ListedRange& later) {
    earlier.largest = later.largest > earlier.largest ? later.largest : earlier.largest;
    earlier.smallest = later.smallest < earlier.smallest ? later.smallest : earlier.smallest;
    earlier.numbers += later.numbers;
}

// The summary of a list of `count` weights whose range is `range`.
inline ListedSummary summary_of(const ListedRange& range, std::size_t count) {
    ListedSummary summary;
    summary.has_nan = range.numbers < count;
    if (range.numbers == 0) return summary;
    summary.max = range.largest;
    summary.min = range.smallest;
    return summary;
}

// The smallest float at or above `weight` (+inf for NaN), so that a block's
// maximum bounds every exact weight of it after the narrowing.
inline float float_at_or_above(double weight) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    if (std::isnan(weight) || weight > kLargest) return std::numeric_limits<float>::infinity();
    if (weight < -kLargest) return -std::numeric_limits<float>::max();
    const float narrowed = static_cast<float>(weight);
    if (static_cast<double>(narrowed) >= weight) return narrowed;
    return std::nextafter(narrowed, std::numeric_limits<float>::infinity());
}

}  // namespace rankvane
