#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rankvane {

using TermId = std::uint32_t;
using DocId = std::uint32_t;

constexpr TermId kNoTerm = 0xFFFFFFFFu;

// Interns token bytes into dense ids, so every table of a model is an array
// indexed by term id and every token's bytes are kept once.
class Vocabulary {
public:
    Vocabulary();
    Vocabulary(const Vocabulary&) = delete;
    Vocabulary& operator=(const Vocabulary&) = delete;
    Vocabulary(Vocabulary&&) = default;
    Vocabulary& operator=(Vocabulary&&) = default;

    TermId intern(std::string_view token);
    TermId find(std::string_view token) const;
    std::string_view term(TermId id) const { return terms_[id]; }
    std::size_t size() const { return terms_.size(); }
    void clear();
    // Room for `terms` terms in all, so interning that many never rehashes.
    void reserve(std::size_t terms);

    // Interns every term of `other` in its id order, so terms new to this
    // vocabulary get ids in the order `other` first saw them. Returns the id
    // here of each id of `other`.
    std::vector<TermId> intern_all(const Vocabulary& other);
    // Every term's bytes, by id: a copy that outlives changes to the vocabulary.
    std::shared_ptr<const std::vector<std::string>> names() const;
    std::size_t memory_bytes() const;

private:
    std::string_view store_bytes(std::string_view token);
    void grow_slots();
    // Re-places every term in a table of `slots` (a power of two) slots.
    void rehash(std::size_t slots);

    std::vector<std::string_view> terms_;
    // Open addressing: each slot holds the upper half of the hash and id + 1;
    // 0 marks an empty slot.
    std::vector<std::uint64_t> slots_;
    std::size_t slot_mask_ = 0;
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* chunk_cursor_ = nullptr;
    std::size_t chunk_left_ = 0;
    std::size_t chunk_bytes_ = 0;
};

}  // namespace rankvane
