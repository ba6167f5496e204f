#include "index/Corpus.h"

#include <utility>

namespace rankvane {

void CorpusCounter::add_token(std::string_view token) {
    const TermId id = corpus_.vocabulary.intern(token);
    if (id >= seen_in_.size()) {
        seen_in_.resize(corpus_.vocabulary.size() * 2, 0);
        slot_in_doc_.resize(corpus_.vocabulary.size() * 2, 0);
        corpus_.term_docs.resize(corpus_.vocabulary.size() * 2, 0);
    }
    const std::uint64_t doc_mark = corpus_.lengths.size() + 1;
    if (seen_in_[id] != doc_mark) {
        seen_in_[id] = doc_mark;
        slot_in_doc_[id] = static_cast<std::uint32_t>(doc_terms_.size());
        doc_terms_.push_back(id);
        doc_counts_.push_back(1);
    } else {
        ++doc_counts_[slot_in_doc_[id]];
    }
    ++doc_length_;
}

void CorpusCounter::end_document() {
    const std::size_t entries = doc_terms_.size();
    if (doc_bytes_.size() < entries * FreqStore::kMaxEntryBytes) doc_bytes_.resize(entries * FreqStore::kMaxEntryBytes);
    std::uint8_t* const bytes = doc_bytes_.data();
    std::size_t length = 0;
    for (std::size_t i = 0; i < entries; ++i) {
        length += FreqStore::encode_entry(bytes + length, doc_terms_[i], doc_counts_[i]);
        ++corpus_.term_docs[doc_terms_[i]];
    }
    corpus_.freq.add_document(bytes, length, entries);
    corpus_.lengths.push_back(doc_length_);
    doc_terms_.clear();
    doc_counts_.clear();
    doc_length_ = 0;
}

void CorpusCounter::add_documents(const TokenBatch& batch) {
    for (std::size_t doc = 0; doc < batch.size(); ++doc) {
        batch.for_each_token(doc, [this](std::string_view token) { add_token(token); });
        end_document();
    }
}

CountedCorpus CorpusCounter::finish() {
    // The counts grew by doubling: their slack would be held as long as the
    // model, up to as much again as the counts themselves.
    corpus_.freq.shrink_to_update_room();
    corpus_.lengths.shrink_to_fit();
    corpus_.term_docs.resize(corpus_.vocabulary.size());
    corpus_.term_docs.shrink_to_fit();
    return std::move(corpus_);
}

}  // namespace rankvane
