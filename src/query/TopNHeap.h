#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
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

// The same order as a function object, which the standard algorithms inline
// (a function pointer they call through).
struct CandidateBefore {
    bool operator()(const Candidate& a, const Candidate& b) const { return candidate_before(a, b); }
};

// The best n candidates offered so far, in a heap whose front is the worst
// kept: an offer costs O(log n), and the worst kept is the bar that a later
// candidate must pass. n must be positive.
class TopNHeap {
public:
    explicit TopNHeap(std::uint64_t n) : n_(n) {}

    // Room for what `offers` candidates can leave in the heap.
    void reserve(std::size_t offers) { best_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n_, offers))); }

    bool full() const { return best_.size() >= n_; }
    // The worst candidate kept; only when something was offered.
    const Candidate& worst() const { return best_.front(); }
    // The score a candidate must reach to enter: no bar until the heap is full.
    double threshold() const { return full() ? best_.front().score : -std::numeric_limits<double>::infinity(); }

    void offer(const Candidate& candidate) {
        if (best_.size() < n_) {
            best_.push_back(candidate);
            std::push_heap(best_.begin(), best_.end(), CandidateBefore());
        } else if (candidate_before(candidate, best_.front())) {
            std::pop_heap(best_.begin(), best_.end(), CandidateBefore());
            best_.back() = candidate;
            std::push_heap(best_.begin(), best_.end(), CandidateBefore());
        }
    }

    // The kept candidates, best first; the heap is left empty.
    std::vector<Candidate> take_sorted() {
        std::sort_heap(best_.begin(), best_.end(), CandidateBefore());
        std::vector<Candidate> sorted = std::move(best_);
        best_.clear();
        return sorted;
    }

    // The kept candidates, best first, as the two lists of a result.
    void take_sorted(std::vector<double>& scores, std::vector<std::uint64_t>& docs) {
        std::sort_heap(best_.begin(), best_.end(), CandidateBefore());
        scores.clear();
        docs.clear();
        for (const Candidate& candidate : best_) {
            scores.push_back(candidate.score);
            docs.push_back(candidate.doc);
        }
        best_.clear();
    }

private:
    std::uint64_t n_;
    std::vector<Candidate> best_;
};

// The first n of the touched documents (best first) and the untouched ones
// (ascending, all at `untouched_score`), under the total order.
inline void merge_ranked(const std::vector<Candidate>& best, double untouched_score,
                  const std::vector<std::uint64_t>& untouched, std::uint64_t n, std::vector<double>& scores,
                  std::vector<std::uint64_t>& docs) {
    scores.reserve(n);
    docs.reserve(n);
    std::size_t t = 0, u = 0;
    while (scores.size() < n && (t < best.size() || u < untouched.size())) {
        const bool take_touched =
            u == untouched.size() ||
            (t < best.size() && ranks_before(best[t].score, best[t].doc, untouched_score, untouched[u]));
        if (take_touched) {
            scores.push_back(best[t].score);
            docs.push_back(best[t].doc);
            ++t;
        } else {
            scores.push_back(untouched_score);
            docs.push_back(untouched[u]);
            ++u;
        }
    }
}

}  // namespace rankvane
