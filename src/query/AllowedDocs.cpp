/*
 * Packs one flag byte per document into 64-bit words and finds the next set bit from a given
 * document on.
 */
#include "query/AllowedDocs.h"

namespace rankvane {

AllowedDocs::AllowedDocs(const std::uint8_t* flags, std::uint64_t doc_count)
    : flags_(flags), doc_count_(doc_count), words_((doc_count + 63) / 64, 0) {
    for (std::uint64_t doc = 0; doc < doc_count; ++doc)
        words_[doc / 64] |= static_cast<std::uint64_t>(flags[doc] != 0) << (doc % 64);
}

DocId AllowedDocs::next(DocId doc) const {
    if (doc >= doc_count_) return static_cast<DocId>(doc_count_);
    std::size_t word = doc / 64;
    std::uint64_t bits = words_[word] >> (doc % 64) << (doc % 64);  // the documents before `doc` cleared
    while (bits == 0) {
        if (++word == words_.size()) return static_cast<DocId>(doc_count_);
        bits = words_[word];
    }
    // bits is nonzero here, as __builtin_ctzll requires; word 1 with lowest set bit 3 gives
    // document 67.
    return static_cast<DocId>(word * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits)));
}

}  // namespace rankvane
