#pragma once

#include <algorithm>
#include <cstddef>

#include "index/Vocabulary.h"

namespace rankvane {

// First position in [begin, end) of the ascending `values` whose value is at
// least `target` (end when there is none). The halving compiles to
// conditional moves: a walk seeks to targets no branch predictor can guess.
inline std::size_t branchless_lower_bound(const DocId* values, std::size_t begin, std::size_t end, DocId target) {
    if (begin >= end) return end;
    const DocId* base = values + begin;
    std::size_t length = end - begin;
    while (length > 1) {
        const std::size_t half = length / 2;
        base = base[half] < target ? base + half : base;
        length -= half;
    }
    return static_cast<std::size_t>(base - values) + (*base < target);
}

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
    return branchless_lower_bound(values, low, high, target);
}

}  // namespace rankvane
