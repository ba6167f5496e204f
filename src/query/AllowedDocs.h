#pragma once

#include <cstdint>
#include <vector>

#include "index/Vocabulary.h"

namespace rankvane {

// The documents a filtered query may return: a flag per document, and the
// same flags packed 64 to a word, built once per filter. A walk in document
// order moves to the next allowed document a word at a time, so a run of
// filtered-out documents costs it one step per 64 of them, and a strategy
// that looks documents up reads an eighth of the bytes.
class AllowedDocs {
public:
    AllowedDocs(const std::uint8_t* flags, std::uint64_t doc_count);

    const std::uint8_t* flags() const { return flags_; }
    // The packed flags: bit d % 64 of word d / 64 for document d.
    const std::uint64_t* words() const { return words_.data(); }
    bool contains(DocId doc) const { return (words_[doc / 64] >> (doc % 64) & 1) != 0; }
    // The first allowed document at or after `doc`; doc_count when none is.
    DocId next(DocId doc) const;

private:
    const std::uint8_t* flags_;
    std::uint64_t doc_count_;
    std::vector<std::uint64_t> words_;  // bit d % 64 of word d / 64: document d
};

}  // namespace rankvane
