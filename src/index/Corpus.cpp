/*
 * Counts a stream of tokens into per-document term entries, document lengths and per-term document
 * counts. Tokens gather in scratch arrays until end_document encodes them, so the last document
 * too must be ended before finish. finish moves the corpus out but leaves the per-term states, so
 * a counter serves one corpus.
 */
#include "index/Corpus.h"

#include <utility>

namespace rankvane {

void CorpusCounter::add_token(std::string_view token) {
    const TermId id = corpus_.vocabulary.intern(token);
    if (id >= terms_.size()) terms_.resize(corpus_.vocabulary.size() * 2);
    TermState& term = terms_[id];
    // One above the document's index, so never the initial 0; repeats show without resetting
    // terms_ between documents. For "a b a" in document 0, a gets mark 1, slot 0, count 2.
    const std::uint64_t doc_mark = corpus_.lengths.size() + 1;
    if (term.seen_in != doc_mark) {
        term.seen_in = doc_mark;
        ++term.docs;
        term.slot = static_cast<std::uint32_t>(doc_terms_.size());
        doc_terms_.push_back(id);
        doc_counts_.push_back(1);
    } else {
        ++doc_counts_[term.slot];
    }
    ++doc_length_;
}

void CorpusCounter::end_document() {
    const std::size_t entries = doc_terms_.size();
    // Worst-case room first: encode_entry writes through a bare pointer.
    if (doc_bytes_.size() < entries * FreqStore::kMaxEntryBytes) doc_bytes_.resize(entries * FreqStore::kMaxEntryBytes);
    std::uint8_t* const bytes = doc_bytes_.data();
    std::size_t length = 0;
    for (std::size_t i = 0; i < entries; ++i) length += FreqStore::encode_entry(bytes + length, doc_terms_[i], doc_counts_[i]);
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
    // terms_ may run past the vocabulary, having grown to twice its size.
    for (std::size_t id = 0; id < corpus_.term_docs.size(); ++id) corpus_.term_docs[id] = terms_[id].docs;
    return std::move(corpus_);
}

}  // namespace rankvane
