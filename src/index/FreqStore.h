#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "index/Vocabulary.h"

namespace rankvane {

// Per-document term counts, all documents in one contiguous store: a few
// bytes per (document, distinct term) pair instead of a hash map per document.
class FreqStore {
public:
    std::size_t doc_count() const { return doc_offsets_.size() - 1; }
    std::size_t entry_count() const { return terms_.size(); }
    std::size_t doc_begin(std::size_t doc) const { return doc_offsets_[doc]; }
    std::size_t doc_end(std::size_t doc) const { return doc_offsets_[doc + 1]; }
    TermId term_at(std::size_t entry) const { return terms_[entry]; }
    std::uint64_t count_at(std::size_t entry) const;

    // Appends one entry of the document being built; close it with end_document.
    void add_entry(TermId term, std::uint64_t count);
    void end_document() { doc_offsets_.push_back(terms_.size()); }
    void clear();
    void reserve(std::size_t docs, std::size_t entries);
    void shrink_to_fit();
    // The same counts with every term id t replaced by new_ids[t].
    FreqStore remapped(const std::vector<TermId>& new_ids) const;
    std::size_t memory_bytes() const;

    // The arrays as held, and a store made of such arrays (index files check
    // them before they hand them over).
    const std::vector<std::uint64_t>& doc_offsets() const { return doc_offsets_; }
    const std::vector<TermId>& terms() const { return terms_; }
    const std::vector<std::uint8_t>& small_counts() const { return small_counts_; }
    const std::unordered_map<std::size_t, std::uint64_t>& wide_counts() const { return wide_counts_; }
    static FreqStore from_arrays(std::vector<std::uint64_t> doc_offsets, std::vector<TermId> terms,
                                 std::vector<std::uint8_t> small_counts,
                                 std::unordered_map<std::size_t, std::uint64_t> wide_counts);
    static constexpr std::uint8_t wide_count_mark() { return kWideCount; }

private:
    static constexpr std::uint8_t kWideCount = 0xFF;

    std::vector<std::uint64_t> doc_offsets_{0};
    std::vector<TermId> terms_;
    // Counts are almost always small; the rare large ones live in wide_counts_.
    std::vector<std::uint8_t> small_counts_;
    std::unordered_map<std::size_t, std::uint64_t> wide_counts_;
};

// Documents containing each term, ascending: the transpose of a FreqStore.
struct Postings {
    std::vector<std::uint64_t> offsets;  // per term id, plus one
    std::shared_ptr<std::vector<DocId>> docs;

    std::size_t begin(TermId id) const { return id + 1 < offsets.size() ? offsets[id] : 0; }
    std::size_t end(TermId id) const { return id + 1 < offsets.size() ? offsets[id + 1] : 0; }
};

// One counting-sort pass over the first doc_limit documents.
Postings build_postings(const FreqStore& freq, std::size_t doc_limit, std::size_t vocabulary_size);

// Each posting's count, parallel to postings.docs, as a double since it
// enters the weight formulas where a presence would.
std::vector<double> posting_counts(const FreqStore& freq, const Postings& postings, std::size_t doc_limit);

// The postings of `postings` again, each term's list holding the ranks of its
// documents in `doc_of_rank` order, ascending (same offsets).
std::vector<DocId> rank_postings(const FreqStore& freq, const Postings& postings, const std::vector<DocId>& doc_of_rank);

}  // namespace rankvane
