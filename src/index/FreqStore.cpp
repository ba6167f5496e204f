#include "index/FreqStore.h"

#include <stdexcept>
#include <utility>

namespace rankvane {

std::uint64_t FreqStore::count_at(std::size_t entry) const {
    const std::uint8_t small = small_counts_[entry];
    if (small != kWideCount) return small;
    return wide_counts_.at(entry);
}

void FreqStore::add_entry(TermId term, std::uint64_t count) {
    if (count < kWideCount) {
        small_counts_.push_back(static_cast<std::uint8_t>(count));
    } else {
        wide_counts_[terms_.size()] = count;
        small_counts_.push_back(kWideCount);
    }
    terms_.push_back(term);
}

void FreqStore::clear() {
    doc_offsets_.assign(1, 0);
    terms_.clear();
    terms_.shrink_to_fit();
    small_counts_.clear();
    small_counts_.shrink_to_fit();
    wide_counts_.clear();
}

void FreqStore::reserve(std::size_t docs, std::size_t entries) {
    doc_offsets_.reserve(docs + 1);
    terms_.reserve(entries);
    small_counts_.reserve(entries);
}

void FreqStore::shrink_to_fit() {
    doc_offsets_.shrink_to_fit();
    terms_.shrink_to_fit();
    small_counts_.shrink_to_fit();
}

FreqStore FreqStore::remapped(const std::vector<TermId>& new_ids) const {
    FreqStore store = *this;
    for (TermId& term : store.terms_) term = new_ids[term];
    return store;
}

FreqStore FreqStore::from_arrays(std::vector<std::uint64_t> doc_offsets, std::vector<TermId> terms,
                                 std::vector<std::uint8_t> small_counts,
                                 std::unordered_map<std::size_t, std::uint64_t> wide_counts) {
    FreqStore store;
    store.doc_offsets_ = std::move(doc_offsets);
    store.terms_ = std::move(terms);
    store.small_counts_ = std::move(small_counts);
    store.wide_counts_ = std::move(wide_counts);
    return store;
}

std::size_t FreqStore::memory_bytes() const {
    // A node of the wide-count map holds its key, its value and a link.
    return doc_offsets_.capacity() * sizeof(std::uint64_t) + terms_.capacity() * sizeof(TermId) +
           small_counts_.capacity() + wide_counts_.size() * 4 * sizeof(std::uint64_t);
}

Postings build_postings(const FreqStore& freq, std::size_t doc_limit, std::size_t vocabulary_size) {
    if (doc_limit > 0xFFFFFFFFull) throw std::length_error("Too many documents.");
    Postings postings;
    postings.offsets.assign(vocabulary_size + 1, 0);
    const std::size_t entries = doc_limit == 0 ? 0 : freq.doc_end(doc_limit - 1);
    for (std::size_t e = 0; e < entries; ++e) ++postings.offsets[freq.term_at(e) + 1];
    for (std::size_t id = 0; id < vocabulary_size; ++id) postings.offsets[id + 1] += postings.offsets[id];
    postings.docs = std::make_shared<std::vector<DocId>>(entries);
    std::vector<std::uint64_t> cursor(postings.offsets.begin(), postings.offsets.end() - 1);
    auto& docs = *postings.docs;
    for (std::size_t doc = 0; doc < doc_limit; ++doc)
        for (std::size_t e = freq.doc_begin(doc); e < freq.doc_end(doc); ++e)
            docs[cursor[freq.term_at(e)]++] = static_cast<DocId>(doc);
    return postings;
}

std::vector<double> posting_counts(const FreqStore& freq, const Postings& postings, std::size_t doc_limit) {
    std::vector<double> counts(postings.docs->size());
    std::vector<std::uint64_t> cursor(postings.offsets.begin(), postings.offsets.end() - 1);
    for (std::size_t doc = 0; doc < doc_limit; ++doc)
        for (std::size_t e = freq.doc_begin(doc); e < freq.doc_end(doc); ++e)
            counts[cursor[freq.term_at(e)]++] = static_cast<double>(freq.count_at(e));
    return counts;
}

std::vector<DocId> rank_postings(const FreqStore& freq, const Postings& postings, const std::vector<DocId>& doc_of_rank) {
    std::vector<DocId> ranks(postings.docs->size());
    std::vector<std::uint64_t> cursor(postings.offsets.begin(), postings.offsets.end() - 1);
    for (std::size_t rank = 0; rank < doc_of_rank.size(); ++rank) {
        const DocId doc = doc_of_rank[rank];
        for (std::size_t e = freq.doc_begin(doc); e < freq.doc_end(doc); ++e)
            ranks[cursor[freq.term_at(e)]++] = static_cast<DocId>(rank);
    }
    return ranks;
}

}  // namespace rankvane
