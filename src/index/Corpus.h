#pragma once

// The owned forms in which documents and queries enter the core: the
// interpreter's objects are read once, at the edge, and never again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/FreqStore.h"
#include "index/Vocabulary.h"

namespace rankvane {

// A batch of token lists (the queries of one call), every token's bytes in
// one buffer.
class TokenBatch {
public:
    void add_token(std::string_view token) {
        bytes_.append(token);
        token_ends_.push_back(bytes_.size());
    }
    void end_document() { doc_ends_.push_back(token_ends_.size()); }
    void clear() {
        bytes_.clear();
        token_ends_.clear();
        doc_ends_.clear();
    }

    std::size_t size() const { return doc_ends_.size(); }
    std::size_t token_count() const { return token_ends_.size(); }
    template <class Visit>
    void for_each_token(std::size_t doc, Visit visit) const {
        const std::size_t first = doc == 0 ? 0 : doc_ends_[doc - 1];
        for (std::size_t t = first; t < doc_ends_[doc]; ++t) {
            const std::size_t begin = t == 0 ? 0 : token_ends_[t - 1];
            visit(std::string_view(bytes_.data() + begin, token_ends_[t] - begin));
        }
    }

private:
    std::string bytes_;
    std::vector<std::size_t> token_ends_;
    std::vector<std::size_t> doc_ends_;
};

// A corpus reduced to what fitting reads: its own vocabulary (ids in order
// of first occurrence), each document's distinct terms in order of first
// occurrence with their counts, and each document's length in tokens.
struct CountedCorpus {
    Vocabulary vocabulary;
    FreqStore freq;
    std::vector<std::uint64_t> lengths;
    // Per term id, the number of documents that hold it, counted as the
    // documents were: a fit's document frequencies without a pass over
    // freq. Empty when not counted.
    std::vector<std::uint64_t> term_docs;
};

// Builds a CountedCorpus token by token, so a corpus is never held twice.
class CorpusCounter {
public:
    void add_token(std::string_view token);
    void end_document();
    void add_documents(const TokenBatch& batch);
    CountedCorpus finish();

private:
    // What the counter knows of a term, in one place: a token reads one
    // cache line for it, however large the vocabulary.
    struct TermState {
        std::uint64_t seen_in = 0;  // the last document (plus one) it was seen in
        std::uint64_t docs = 0;     // documents that hold it
        std::uint32_t slot = 0;     // its place in that document's distinct terms
    };

    CountedCorpus corpus_;
    std::vector<TermState> terms_;
    std::vector<TermId> doc_terms_;
    std::vector<std::uint64_t> doc_counts_;
    // The document's entries encoded, appended to the store at once.
    std::vector<std::uint8_t> doc_bytes_;
    std::uint64_t doc_length_ = 0;
};

}  // namespace rankvane
