/*
 * Interns tokens: a new token gets the next id, its bytes are copied into a chunk, and its id
 * enters an open-addressed slot table that lookups probe linearly. The views in terms_ point into
 * the chunks, and the slots can be rebuilt from terms_ alone, which is how the table grows. A
 * probe ends at an empty slot, so the table must never fill up.
 */
#include "index/Vocabulary.h"

#include <cstring>
#include <stdexcept>

namespace rankvane {

namespace {

constexpr std::size_t kChunkBytes = 1 << 16;
constexpr std::size_t kInitialSlots = 1 << 10;

// Folds the high half of the 128-bit product into the low one, so the upper input bits also affect
// the low bits that choose a slot.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const __uint128_t product = static_cast<__uint128_t>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t hash_bytes(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    while (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        h = mix(h ^ word, 0xA0761D6478BD642Full);
        p += 8;
        n -= 8;
    }
    std::uint64_t tail = 0;
    // The last 1 to 7 bytes are padded with zeros. Tokens that differ only by trailing zero bytes
    // still start from different states, because the length is mixed into h first.
    if (n > 0) std::memcpy(&tail, p, n);
    h = mix(h ^ tail, 0xE7037ED1A0B428DBull);
    return mix(h, 0x8EBC6AF09C88C6E3ull);
}

inline std::uint64_t slot_value(std::uint64_t hash, TermId id) {
    // Storing id + 1 keeps a used slot from being 0: id 0 with an upper hash half of 0 gives 1,
    // not the empty mark.
    return (hash & 0xFFFFFFFF00000000ull) | (static_cast<std::uint64_t>(id) + 1);
}

}  // namespace

Vocabulary::Vocabulary() : slots_(kInitialSlots, 0), slot_mask_(kInitialSlots - 1) {}

void Vocabulary::clear() {
    terms_.clear();
    slots_.assign(kInitialSlots, 0);
    slot_mask_ = kInitialSlots - 1;
    // Frees the bytes that views returned by term() point to, so none of those views may be used
    // after this.
    chunks_.clear();
    chunk_cursor_ = nullptr;
    chunk_left_ = 0;
    chunk_bytes_ = 0;
}

void Vocabulary::reserve(std::size_t terms) {
    if (terms * 2 <= slots_.size()) return;
    std::size_t slots = slots_.size();
    while (terms * 2 > slots) slots *= 2;
    // With 1024 slots, 1000 terms need 2000, so one doubling to 2048 is enough.
    rehash(slots);
    terms_.reserve(terms);
}

std::vector<TermId> Vocabulary::intern_all(const Vocabulary& other) {
    std::vector<TermId> ids(other.size());
    for (std::size_t id = 0; id < other.size(); ++id) ids[id] = intern(other.term(static_cast<TermId>(id)));
    return ids;
}

std::shared_ptr<const std::vector<std::string>> Vocabulary::names() const {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(terms_.size());
    for (const std::string_view term : terms_) names->emplace_back(term);
    return names;
}

std::size_t Vocabulary::memory_bytes() const {
    return terms_.capacity() * sizeof(std::string_view) + slots_.capacity() * sizeof(std::uint64_t) + chunk_bytes_ +
           chunks_.capacity() * sizeof(chunks_[0]);
}

TermId Vocabulary::find(std::string_view token) const {
    const std::uint64_t hash = hash_bytes(token);
    const std::uint64_t tag = hash & 0xFFFFFFFF00000000ull;
    for (std::size_t i = hash & slot_mask_;; i = (i + 1) & slot_mask_) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) return kNoTerm;
        // The tag comes from the hash bits above the stored id, so most unequal tokens are passed
        // over without reading their bytes.
        if ((slot & 0xFFFFFFFF00000000ull) == tag) {
            const TermId id = static_cast<TermId>((slot & 0xFFFFFFFFull) - 1);
            if (terms_[id] == token) return id;
        }
    }
}

TermId Vocabulary::intern(std::string_view token) {
    const std::uint64_t hash = hash_bytes(token);
    const std::uint64_t tag = hash & 0xFFFFFFFF00000000ull;
    std::size_t i = hash & slot_mask_;
    for (;; i = (i + 1) & slot_mask_) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) break;
        if ((slot & 0xFFFFFFFF00000000ull) == tag) {
            const TermId id = static_cast<TermId>((slot & 0xFFFFFFFFull) - 1);
            if (terms_[id] == token) return id;
        }
    }
    // The largest id given out is 0xFFFFFFFD, so no term takes the value kNoTerm and id + 1 fits
    // the slot's lower half.
    if (terms_.size() >= kNoTerm - 1) throw std::length_error("Too many distinct terms.");
    const TermId id = static_cast<TermId>(terms_.size());
    terms_.push_back(store_bytes(token));
    // The probe stopped at i, the first empty slot on this token's path, and i is valid only until
    // the table grows.
    slots_[i] = slot_value(hash, id);
    // Keep the table at most half full so probes stay short.
    if (terms_.size() * 2 > slots_.size()) grow_slots();
    return id;
}

std::string_view Vocabulary::store_bytes(std::string_view token) {
    if (token.empty()) return std::string_view();
    if (token.size() > kChunkBytes / 4) {
        // A long token gets a buffer of its own; the current chunk keeps filling.
        chunks_.push_back(std::make_unique<char[]>(token.size()));
        chunk_bytes_ += token.size();
        std::memcpy(chunks_.back().get(), token.data(), token.size());
        return std::string_view(chunks_.back().get(), token.size());
    }
    if (token.size() > chunk_left_) {
        // At most 16384 bytes are left unused in the old chunk, since longer tokens never get
        // here. Views into earlier chunks stay valid: when chunks_ grows, only the pointers move,
        // not the buffers.
        chunks_.push_back(std::make_unique<char[]>(kChunkBytes));
        chunk_bytes_ += kChunkBytes;
        chunk_cursor_ = chunks_.back().get();
        chunk_left_ = kChunkBytes;
    }
    std::memcpy(chunk_cursor_, token.data(), token.size());
    std::string_view stored(chunk_cursor_, token.size());
    chunk_cursor_ += token.size();
    chunk_left_ -= token.size();
    return stored;
}

void Vocabulary::grow_slots() { rehash(slots_.size() * 2); }

void Vocabulary::rehash(std::size_t slots) {
    std::vector<std::uint64_t> bigger(slots, 0);
    const std::size_t mask = slots - 1;
    // The terms are distinct already, so each one takes the first empty slot without comparing
    // bytes.
    for (TermId id = 0; id < terms_.size(); ++id) {
        const std::uint64_t hash = hash_bytes(terms_[id]);
        std::size_t i = hash & mask;
        while (bigger[i] != 0) i = (i + 1) & mask;
        bigger[i] = slot_value(hash, id);
    }
    slots_.swap(bigger);
    slot_mask_ = mask;
}

}  // namespace rankvane
