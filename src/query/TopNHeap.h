#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace rankvane {

// Total order of the rankings: higher score first, NaN after every number,
// ties (and NaNs among themselves) by ascending document index.
inline bool ranks_before(double score_a, std::uint64_t doc_a, double score_b, std::uint64_t doc_b) {
    const bool nan_a = std::isnan(score_a);
    const bool nan_b = std::isnan(score_b);
    if (nan_a != nan_b) return nan_b;
    if (!nan_a && score_a != score_b) return score_a > score_b;
    return doc_a < doc_b;
}

struct Candidate {
    double score;
    std::uint64_t doc;
};

inline bool candidate_before(const Candidate& a, const Candidate& b) {
    return ranks_before(a.score, a.doc, b.score, b.doc);
}

// Keeps the best n candidates in a heap whose front is the worst kept.
inline void offer_candidate(std::vector<Candidate>& best, std::uint64_t n, const Candidate& candidate) {
    if (best.size() < n) {
        best.push_back(candidate);
        std::push_heap(best.begin(), best.end(), candidate_before);
    } else if (candidate_before(candidate, best.front())) {
        std::pop_heap(best.begin(), best.end(), candidate_before);
        best.back() = candidate;
        std::push_heap(best.begin(), best.end(), candidate_before);
    }
}

}  // namespace rankvane
