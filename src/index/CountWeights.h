#pragma once

// The weight formulas of the models that weigh a term by its presence or its
// count x in a document, each split where its order of operations allows:
// first a value of the document alone (what the formula makes of its
// length), then the weight from x and that value. A fit computes presence
// weights, absent weights and count weights through these functions, and
// query time computes a posting's weight from its count through the same
// ones, so both give the same double. Each is written once for a double or
// a vector of doubles (GCC's vector types): a vector computes every lane by
// the same operations in the same order, so each lane is the double.

#include <cstdint>
#include <type_traits>

namespace rankvane {

// TF-IDF: x / dl, with the document's length as its value.
template <class Real>
inline Real tfidf_weight(Real x, Real length) {
    return x / length;
}

// BM25, BM11 and BM15: (x * (k + 1)) / (norm_k + x), with norm_k the length
// normalisation times k (BM15's is k itself: addition commutes bit for bit).
template <class Real>
inline Real bm25_weight(Real x, Real norm_k, double k) {
    const Real numerator = x * (k + 1);
    const Real denominator = norm_k + x;
    return numerator / denominator;
}

// BM25Plus: BM25's weight, then delta.
template <class Real>
inline Real bm25plus_weight(Real x, Real norm_k, double k, double delta) {
    return bm25_weight(x, norm_k, k) + delta;
}

// BM25L: the normalised count lifted by delta, then saturated.
template <class Real>
inline Real bm25l_weight(Real x, Real norm, double k, double delta) {
    const Real adj = x / norm + delta;
    return (adj * (k + 1)) / (adj + k);
}

// Which of the formulas above a store of counts reads, with its parameters.
struct CountFormula {
    enum class Kind : std::uint8_t { tfidf, bm25, bm25plus, bm25l };
    Kind kind = Kind::tfidf;
    double k = 0.0;
    double delta = 0.0;

    // A count as the formulas read it; a vector of doubles as it is.
    template <class X>
    static auto real(X x) {
        if constexpr (std::is_arithmetic_v<X>) {
            return static_cast<double>(x);
        } else {
            return x;
        }
    }

    double operator()(double x, double doc_value) const {
        switch (kind) {
            case Kind::tfidf:
                return tfidf_weight(x, doc_value);
            case Kind::bm25:
                return bm25_weight(x, doc_value, k);
            case Kind::bm25plus:
                return bm25plus_weight(x, doc_value, k, delta);
            case Kind::bm25l:
                break;
        }
        return bm25l_weight(x, doc_value, k, delta);
    }

    // Calls visit(weight) with weight(x, doc_value) the formula of `kind`
    // alone, so a loop over postings is compiled once per formula and has no
    // switch inside. weight takes a count of any integer type or a double,
    // or vectors of doubles for both.
    template <class Visit>
    decltype(auto) dispatch(Visit visit) const {
        const double k_ = k;
        const double delta_ = delta;
        switch (kind) {
            case Kind::tfidf:
                return visit([](auto x, auto value) { return tfidf_weight(real(x), value); });
            case Kind::bm25:
                return visit([k_](auto x, auto value) { return bm25_weight(real(x), value, k_); });
            case Kind::bm25plus:
                return visit([k_, delta_](auto x, auto value) { return bm25plus_weight(real(x), value, k_, delta_); });
            case Kind::bm25l:
                break;
        }
        return visit([k_, delta_](auto x, auto value) { return bm25l_weight(real(x), value, k_, delta_); });
    }
};

}  // namespace rankvane
