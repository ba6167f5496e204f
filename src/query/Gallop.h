#pragma once

#include <algorithm>
#include <cstddef>

#include "index/Vocabulary.h"

namespace rankvane {

// First position in [position, end) of the ascending `values` whose value is
// at least `target` (end when there is none). Steps double from `position`,
// then a binary search covers the last step: a cursor that moves through one
// list by the targets of another pays for the distance it moves, not for the
// length of the list.
inline std::size_t gallop(const DocId* values, std::size_t position, std::size_t end, DocId target) {
    if (position >= end || values[position] >= target) return position;
    std::size_t step = 1;
    std::size_t low = position;
    while (low + step < end && values[low + step] < target) {
        low += step;
        step *= 2;
    }
    const std::size_t high = std::min(end, low + step + 1);
    return static_cast<std::size_t>(std::lower_bound(values + low, values + high, target) - values);
}

}  // namespace rankvane
