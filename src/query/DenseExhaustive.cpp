#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "query/DenseExhaustive.h"
#include "query/StableSelection.h"
#include "query/TopNHeap.h"

namespace rankvane {

namespace {

constexpr std::uint64_t kBitsPerWord = 64;

// The accumulator holds a sum for every document: worth its size only when
// the query lists an entry for at least one document in this many. Beyond
// that, the sparse evaluator's lazily zeroed slots cost less (and a model
// whose doc_n far exceeds its tables never allocates N sums).
constexpr std::uint64_t kDocsPerListedForDense = 64;

// Once the query lists about one entry per this many documents, reading
// every document's sum in turn beats finding the touched ones bit by bit.
constexpr std::uint64_t kListedPerDocForFullScan = 8;

}  // namespace

bool DenseAccumulator::applies(const QueryPlan& plan) {
    return plan.absent_adds_nothing && plan.doc_count <= plan.listed_total * kDocsPerListedForDense;
}

void DenseAccumulator::top_n(const QueryPlan& plan, std::uint64_t n, std::vector<double>& scores,
                                 std::vector<std::uint64_t>& docs, const AllowedDocs* allowed) {
    const std::uint64_t doc_count = plan.doc_count;
    prepare(doc_count);
    // A filter selects among the touched documents it allows, word by word.
    const bool full_scan = allowed == nullptr && plan.listed_total * kListedPerDocForFullScan >= doc_count;
    if (full_scan && n > 0 && !sampling_pays(doc_count, n, bar_rank_percent)) {
        top_n_in_tiles(plan, n, scores, docs);
        return;
    }
    accumulate_terms(plan, full_scan);
    select_and_clear(plan, n, full_scan, allowed == nullptr ? nullptr : allowed->words(), scores, docs);
}

void DenseAccumulator::accumulate_terms(const QueryPlan& plan, bool full_scan) {
    // Term after term in query order: each document's sum is the fold of its
    // products in query order from +0.0, as the dense definition adds them.
    // A full scan reads every sum, so nothing needs to mark the touched ones.
    for (std::size_t t = 0; t < plan.term_count(); ++t) {
        if (full_scan)
            accumulate<false>(plan.planned(t), plan.term(t).idf);
        else
            accumulate<true>(plan.planned(t), plan.term(t).idf);
    }
}

void DenseAccumulator::prepare(std::uint64_t doc_count) {
    if (dense_scores_.size() < doc_count) {
        dense_scores_.resize(doc_count, 0.0);
        dense_touched_.resize((doc_count + kBitsPerWord - 1) / kBitsPerWord, 0);
    }
}

template <bool kTrackTouched>
void DenseAccumulator::accumulate(const PlannedTerm& term, double idf) {
    double* acc = dense_scores_.data();
    std::uint64_t* touched = dense_touched_.data();
    term.cursor().for_each([&](DocId doc, double weight) {
        acc[doc] = weight * idf + acc[doc];
        if (kTrackTouched) touched[doc / kBitsPerWord] |= std::uint64_t{1} << (doc % kBitsPerWord);
    });
}

std::size_t DenseAccumulator::accumulate_below(const PlannedTerm& term, double idf, std::size_t at, DocId limit) {
    double* acc = dense_scores_.data();
    return term.cursor().for_each_below(at, limit, [&](DocId doc, double weight) { acc[doc] = weight * idf + acc[doc]; });
}

namespace {

// Partially orders the `count` candidates at `candidates` under the total
// order, so that their first `keep` are the best.
void nth_in_total_order(Candidate* candidates, std::size_t count, std::size_t keep) {
    std::nth_element(candidates, candidates + (keep - 1), candidates + count, CandidateBefore());
}

// Sampling the accumulator for a bar pays when it reads a small part of it;
// the sample's bar sits near rank bar_rank_percent / 100 * n of the whole,
// estimated from kSampleRank sampled scores above it where the sample size
// allows, and never from fewer than kMinSampleRank. A bar near 1.5n lets few
// more than n candidates through; the sample's 64 ranks keep the chance
// that fewer than n pass (and the pass runs again) small.
constexpr std::uint64_t kSampleRank = 64;
constexpr std::uint64_t kMinSampleRank = 8;
constexpr std::uint64_t kMinSample = 1024;
constexpr std::uint64_t kMaxSample = 8192;
constexpr std::uint64_t kMinDocsPerSample = 4;
constexpr std::size_t kBufferedPerResult = 4;

// The rank-th best (from 0) of `values`, which hold no NaN and more than
// rank values. The best rank + 1 stay in a heap whose root is their least:
// the rank is small beside the sample, so most values are refused by one
// comparison with the root, where a selection would move them all.
double best_of_rank(std::vector<double>& values, std::size_t rank) {
    double* heap = values.data();
    const std::size_t size = rank + 1;
    std::make_heap(heap, heap + size, std::greater<double>());
    for (std::size_t i = size; i < values.size(); ++i) {
        const double value = values[i];
        if (!(value > heap[0])) continue;
        // The root is replaced and sifted down to its place.
        std::size_t at = 0;
        for (;;) {
            std::size_t child = 2 * at + 1;
            if (child >= size) break;
            if (child + 1 < size && heap[child + 1] < heap[child]) ++child;
            if (!(heap[child] < value)) break;
            heap[at] = heap[child];
            at = child;
        }
        heap[at] = value;
    }
    return heap[0];
}

// The best `keep` of the gathered candidates, in ranking order.
void order_best(std::vector<Candidate>& kept, bool kept_has_nan, std::size_t keep) {
    if (kept_has_nan) {
        if (kept.size() > keep) {
            nth_in_total_order(kept.data(), kept.size(), keep);
            kept.resize(keep);
        }
        std::sort(kept.begin(), kept.end(), CandidateBefore());
        return;
    }
    // Gathered in ascending document order, and every cut kept it: the
    // sort's first digits also pick the best n, with no selection first.
    std::vector<Candidate> sort_scratch;
    sort_best_by_score_stably(kept, keep, sort_scratch);
}

// How many sums a bar for the best n is sampled from.
std::uint64_t sample_size(std::uint64_t doc_count, std::uint64_t n, std::uint64_t bar_rank_percent) {
    return std::min(kMaxSample, std::max(kMinSample, kSampleRank * doc_count * 100 / (bar_rank_percent * n)));
}

// Where the bar sits in a sample of `wanted`.
std::uint64_t sample_rank(std::uint64_t doc_count, std::uint64_t n, std::uint64_t bar_rank_percent,
                          std::uint64_t wanted) {
    return bar_rank_percent * n * wanted / (100 * doc_count);
}

// A score near the (bar_rank_percent / 100 * n)-th best of `scores`, from a
// sample spread over the documents: one stratum each, a pseudo-random
// position in it, so an ordering of the corpus cannot bias it. Any value is
// safe as a bar, since the caller checks that n documents passed it; false
// when sampling would not pay.
bool sample_bar(const double* scores, std::uint64_t doc_count, std::uint64_t n, std::uint64_t bar_rank_percent,
                std::vector<double>& sample, double& bar) {
    if (!DenseAccumulator::sampling_pays(doc_count, n, bar_rank_percent)) return false;
    const std::uint64_t wanted = sample_size(doc_count, n, bar_rank_percent);
    const std::uint64_t rank = sample_rank(doc_count, n, bar_rank_percent, wanted);
    const std::uint64_t stride = doc_count / wanted;
    // Written without a branch or a division per sample: the reads, most of
    // them misses, overlap.
    sample.resize(static_cast<std::size_t>(wanted));
    std::size_t count = 0;
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::uint64_t i = 0; i < wanted; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        // Below stride: a multiply where stride fits in 32 bits (always,
        // short of 2^42 documents).
        const std::uint64_t offset =
            stride >> 32 == 0 ? ((state >> 32) * stride) >> 32 : (state >> 33) % stride;
        const double score = scores[i * stride + offset];
        sample[count] = score;
        count += !std::isnan(score);
    }
    sample.resize(count);
    if (rank >= sample.size()) return false;
    bar = best_of_rank(sample, static_cast<std::size_t>(rank));
    return true;
}

}  // namespace

bool DenseAccumulator::sampling_pays(std::uint64_t doc_count, std::uint64_t n, std::uint64_t bar_rank_percent) {
    const std::uint64_t wanted = sample_size(doc_count, n, bar_rank_percent);
    return wanted * kMinDocsPerSample <= doc_count &&
           sample_rank(doc_count, n, bar_rank_percent, wanted) >= kMinSampleRank;
}

void DenseAccumulator::select_and_clear(const QueryPlan& plan, std::uint64_t n, bool full_scan,
                                        const std::uint64_t* allowed, std::vector<double>& scores,
                                        std::vector<std::uint64_t>& docs) {
    const std::uint64_t doc_count = plan.doc_count;
    scores.clear();
    docs.clear();
    const std::size_t keep = static_cast<std::size_t>(n);
    if (keep == 0) {
        clear(doc_count, full_scan);
        return;
    }
    // Every sum in the accumulator is its document's exact score, untouched
    // documents' +0.0 included: a full scan ranks them all at once. Reading
    // only the touched ones leaves the untouched to be merged in.
    std::vector<std::uint64_t> untouched;
    if (!full_scan) {
        untouched.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, doc_count)));
        collect_untouched(doc_count, keep, allowed, untouched);
    }
    // A bar sampled from every document would sit too high for a filter's.
    double sampled = 0.0;
    const bool primed =
        allowed == nullptr &&
        sample_bar(dense_scores_.data(), doc_count, n, bar_rank_percent, dense_sample_, sampled) &&
        (full_scan || sampled > 0.0);
    std::vector<Candidate> kept;
    bool kept_has_nan = false;
    if (!gather_best(doc_count, keep, full_scan, allowed, primed, sampled, kept, kept_has_nan)) {
        // Too few passed the sampled bar, and a full scan cleared the sums
        // as it read them: they are added again, as rare as that is.
        if (full_scan) accumulate_terms(plan, full_scan);
        gather_best(doc_count, keep, full_scan, allowed, false, 0.0, kept, kept_has_nan);
    }
    if (!full_scan) clear(doc_count, full_scan);
    order_best(kept, kept_has_nan, keep);
    merge_ranked(kept, 0.0, untouched, n, scores, docs);
}

void DenseAccumulator::collect_untouched(std::uint64_t doc_count, std::size_t keep, const std::uint64_t* allowed,
                                       std::vector<std::uint64_t>& untouched) const {
    // Untouched documents all score +0.0: only the first n can rank.
    const std::uint64_t words = (doc_count + kBitsPerWord - 1) / kBitsPerWord;
    for (std::uint64_t w = 0; w < words && untouched.size() < keep; ++w) {
        std::uint64_t missing = ~dense_touched_[w] & (allowed == nullptr ? ~std::uint64_t{0} : allowed[w]);
        const std::uint64_t first_doc = w * kBitsPerWord;
        while (missing != 0 && untouched.size() < keep) {
            const std::uint64_t doc = first_doc + static_cast<std::uint64_t>(__builtin_ctzll(missing));
            if (doc >= doc_count) break;
            untouched.push_back(doc);
            missing &= missing - 1;
        }
    }
}

namespace {

// Candidates gather in a buffer; when it holds kBufferedPerResult * n, the
// best n are kept and the n-th becomes the bar: O(1) per candidate, where a
// heap costs log n. Room for more than twice the sampled bar's rank means a
// primed pass rarely cuts before the end.
// Documents come in ascending order, so one that only ties that bar has a
// higher index than every kept document at that score and cannot enter: a
// plain comparison decides, but for NaN, which every number beats. Before
// the first cut a sampled bar may filter, ties included.
// Every candidate offered is written, and counted only when it enters: no
// branch on scores, which in a pass over many passing sums mispredict half
// the time.
class CandidateBuffer {
public:
    static constexpr std::size_t kMaxBlock = 64;

    // No more than `doc_count` candidates can be offered.
    CandidateBuffer(std::uint64_t doc_count, std::size_t keep, bool primed, double sampled)
        : cut_at_(kBufferedPerResult * static_cast<std::size_t>(std::min<std::uint64_t>(keep, doc_count))),
          slots_(static_cast<std::size_t>(std::min<std::uint64_t>(cut_at_, doc_count)) + kMaxBlock),
          keep_(keep),
          primed_(primed),
          sampled_(sampled) {}

    // Offers up to kMaxBlock candidates at a time.
    template <typename DocAt>
    void offer_block(const double* scores, std::size_t count, const DocAt& doc_at) {
        Candidate* free = slots_.data() + size_;
        std::size_t entered = 0;
        bool any_nan = false;
        for (std::size_t j = 0; j < count; ++j) {
            const double score = scores[j];
            const bool enters = accepts(score);
            free[entered] = {score, doc_at(j)};
            entered += enters;
            any_nan |= enters & std::isnan(score);
        }
        size_ += entered;
        has_nan_ |= any_nan;
        if (size_ >= cut_at_) cut();
    }

    // Every score below this is refused (NaN is not below it).
    double floor() const {
        if (barred_) return bar_is_nan_ ? -std::numeric_limits<double>::infinity() : bar_;
        return primed_ ? sampled_ : -std::numeric_limits<double>::infinity();
    }
    bool has_nan() const { return has_nan_; }
    // Whether the buffer holds the best `keep`: a sampled bar is only a
    // guess, and tells nothing unless `keep` documents passed it.
    bool complete() const { return !primed_ || barred_ || size_ >= keep_; }
    void take(std::vector<Candidate>& kept) {
        slots_.resize(size_);
        kept = std::move(slots_);
    }

private:
    bool accepts(double score) const {
        if (barred_) return (score > bar_) | (bar_is_nan_ & !std::isnan(score));
        return !primed_ | (score >= sampled_);
    }

    void cut() {
        if (has_nan_) {
            nth_in_total_order(slots_.data(), size_, keep_);
            bar_ = slots_[keep_ - 1].score;
        } else {
            // Without NaN the cut keeps the document order, for the final
            // stable sort.
            bar_ = keep_best_in_order(slots_.data(), size_, keep_, cut_scores_);
        }
        size_ = keep_;
        bar_is_nan_ = std::isnan(bar_);
        barred_ = true;
    }

    std::size_t cut_at_;  // never reached when keep is at least doc_count
    std::vector<Candidate> slots_;
    std::size_t size_ = 0;
    std::size_t keep_;
    bool primed_;
    double sampled_;
    double bar_ = 0.0;
    bool barred_ = false;
    bool bar_is_nan_ = false;
    bool has_nan_ = false;
    std::vector<double> cut_scores_;
};

constexpr std::uint64_t kSumsPerTest = 8;

// Whether any of the kSumsPerTest sums at `block` is not below `floor` (NaN
// is not below it): pairs of sums compared at once where the compiler has
// vector types.
inline bool any_not_below(const double* block, double floor) {
#if defined(__GNUC__)
    typedef double Pair __attribute__((vector_size(16)));
    typedef long long PairMask __attribute__((vector_size(16)));
    const Pair floors = {floor, floor};
    PairMask below_all = {-1, -1};
    for (std::uint64_t j = 0; j < kSumsPerTest; j += 2) {
        Pair sums;
        std::memcpy(&sums, block + j, sizeof sums);
        below_all &= (PairMask)(sums < floors);
    }
    return (below_all[0] & below_all[1]) != -1;
#else
    bool any = false;
    for (std::uint64_t j = 0; j < kSumsPerTest; ++j) any |= !(block[j] < floor);
    return any;
#endif
}

// Offers the sums of the documents [begin, end) and clears them. Eight sums
// at a time against the floor, without a branch: most blocks hold nothing
// that can rank. Each block is cleared once read, while it is in cache: a
// separate pass would read the sums again.
void scan_and_clear(double* sums, std::uint64_t begin, std::uint64_t end, CandidateBuffer& buffer) {
    constexpr std::uint64_t kBlock = kSumsPerTest;
    std::uint64_t doc = begin;
    for (; doc + kBlock <= end; doc += kBlock) {
        double* block = sums + doc;
        if (any_not_below(block, buffer.floor()))
            buffer.offer_block(block, kBlock, [doc](std::size_t j) { return doc + j; });
        std::fill(block, block + kBlock, 0.0);
    }
    buffer.offer_block(sums + doc, static_cast<std::size_t>(end - doc), [doc](std::size_t j) { return doc + j; });
    std::fill(sums + doc, sums + end, 0.0);
}

}  // namespace

void DenseAccumulator::top_n_in_tiles(const QueryPlan& plan, std::uint64_t n, std::vector<double>& scores,
                                      std::vector<std::uint64_t>& docs) {
    scores.clear();
    docs.clear();
    const std::uint64_t doc_count = plan.doc_count;
    const std::size_t keep = static_cast<std::size_t>(n);
    std::vector<std::size_t>& at = tile_entries_;
    at.resize(plan.term_count());
    for (std::size_t t = 0; t < plan.term_count(); ++t) at[t] = plan.planned(t).cursor().entry();
    CandidateBuffer buffer(doc_count, keep, false, 0.0);
    double* sums = dense_scores_.data();
    for (std::uint64_t begin = 0; begin < doc_count; begin += kTileDocs) {
        const std::uint64_t end = std::min(doc_count, begin + kTileDocs);
        // The last tile takes whatever is left, whatever its documents.
        const DocId limit = end == doc_count ? PostingCursor::kDone : static_cast<DocId>(end);
        // Each document lies in one tile, where the terms come in query
        // order: its sum is the same fold as over the whole accumulator.
        for (std::size_t t = 0; t < plan.term_count(); ++t)
            at[t] = accumulate_below(plan.planned(t), plan.term(t).idf, at[t], limit);
        scan_and_clear(sums, begin, end, buffer);
    }
    const bool kept_has_nan = buffer.has_nan();
    std::vector<Candidate> kept;
    buffer.take(kept);
    order_best(kept, kept_has_nan, keep);
    merge_ranked(kept, 0.0, {}, n, scores, docs);
}

bool DenseAccumulator::gather_best(std::uint64_t doc_count, std::size_t keep, bool full_scan,
                                   const std::uint64_t* allowed, bool primed, double sampled,
                                   std::vector<Candidate>& kept, bool& kept_has_nan) {
    CandidateBuffer buffer(doc_count, keep, primed, sampled);
    double* sums = dense_scores_.data();
    if (full_scan) {
        scan_and_clear(sums, 0, doc_count, buffer);
    } else {
        // A word of the touched bits at a time: its sums gathered, then
        // offered together.
        const std::uint64_t words = (doc_count + kBitsPerWord - 1) / kBitsPerWord;
        double gathered[kBitsPerWord];
        std::uint64_t gathered_docs[kBitsPerWord];
        for (std::uint64_t w = 0; w < words; ++w) {
            std::uint64_t bits = dense_touched_[w] & (allowed == nullptr ? ~std::uint64_t{0} : allowed[w]);
            if (bits == 0) continue;
            const std::uint64_t first_doc = w * kBitsPerWord;
            std::size_t count = 0;
            while (bits != 0) {
                const std::uint64_t doc = first_doc + static_cast<std::uint64_t>(__builtin_ctzll(bits));
                bits &= bits - 1;
                gathered[count] = sums[doc];
                gathered_docs[count++] = doc;
            }
            buffer.offer_block(gathered, count, [&gathered_docs](std::size_t j) { return gathered_docs[j]; });
        }
    }
    kept_has_nan = buffer.has_nan();
    const bool complete = buffer.complete();
    buffer.take(kept);
    return complete;
}

void DenseAccumulator::clear(std::uint64_t doc_count, bool full_scan) {
    if (full_scan) {
        std::fill(dense_scores_.begin(), dense_scores_.begin() + static_cast<std::ptrdiff_t>(doc_count), 0.0);
        return;
    }
    const std::uint64_t words = (doc_count + kBitsPerWord - 1) / kBitsPerWord;
    for (std::uint64_t w = 0; w < words; ++w) {
        std::uint64_t bits = dense_touched_[w];
        if (bits == 0) continue;
        dense_touched_[w] = 0;
        const std::uint64_t first_doc = w * kBitsPerWord;
        while (bits != 0) {
            dense_scores_[first_doc + static_cast<std::uint64_t>(__builtin_ctzll(bits))] = 0.0;
            bits &= bits - 1;
        }
    }
}

}  // namespace rankvane
