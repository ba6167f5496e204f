#include "index/PackedPostings.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace rankvane {

namespace {

unsigned bits_of(std::uint32_t largest) {
    unsigned bits = 0;
    while (largest != 0) {
        ++bits;
        largest >>= 1;
    }
    return bits;
}

std::size_t words_of(std::size_t values, unsigned bits) { return (values * bits + 31) / 32; }

// Appends `n` values of `bits` bits each, lowest bits first.
void pack(const std::uint32_t* values, std::size_t n, unsigned bits, std::vector<std::uint32_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + words_of(n, bits), 0);
    if (bits == 0) return;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t bit = i * bits;
        const std::size_t word = start + bit / 32;
        const unsigned shift = bit % 32;
        out[word] |= values[i] << shift;
        if (shift + bits > 32) out[word + 1] |= values[i] >> (32 - shift);
    }
}

// Value I of a group of 32 of `Bits` bits: one word's shift and mask, or
// two words' where it straddles them, decided at compile time.
template <unsigned Bits, std::size_t I>
std::uint32_t packed_value(const std::uint32_t* __restrict in) {
    constexpr std::size_t word = I * Bits / 32;
    constexpr unsigned shift = I * Bits % 32;
    if constexpr (Bits == 0) {
        return 0;
    } else if constexpr (Bits == 32) {
        return in[word];
    } else if constexpr (shift + Bits <= 32) {
        return (in[word] >> shift) & ((std::uint32_t{1} << Bits) - 1);
    } else {
        return ((in[word] >> shift) | (in[word + 1] << (32 - shift))) & ((std::uint32_t{1} << Bits) - 1);
    }
}

// 32 values of `Bits` bits from Bits words, every shift and mask a
// constant: the loop unrolls into straight code. Gaps (`Gaps`) are stored
// less one, so consecutive documents pack in no bits; they come back as
// documents, summed from `base` in a register.
// The running sum holds the stored values alone and the +1s come back as
// the constant I + 1 off its chain: folded into it they make a three-operand
// add, three times as slow on the chain. `in` and `out` never overlap, which
// spares a reload of each word after every store.
template <unsigned Bits, bool Gaps, std::size_t... I>
std::uint32_t unpack_group(const std::uint32_t* __restrict in, std::uint32_t* __restrict out, std::uint32_t base,
                           std::index_sequence<I...>) {
    if constexpr (Gaps) {
        std::uint32_t sum = 0;
        ((out[I] = (sum += packed_value<Bits, I>(in)) + (base + static_cast<std::uint32_t>(I + 1))), ...);
        return base + sum + static_cast<std::uint32_t>(sizeof...(I));
    } else {
        ((out[I] = packed_value<Bits, I>(in)), ...);
        return base;
    }
}

// One function per width, known at compile time. Whole groups of 32 are
// written (`out` has room for them) and read, past a block's own words into
// the next block's or the payload's spare words.
template <unsigned Bits, bool Gaps>
void unpack(const std::uint32_t* in, std::size_t n, std::uint32_t* out, std::uint32_t base) {
    for (std::size_t done = 0; done < n; done += 32, in += Bits)
        base = unpack_group<Bits, Gaps>(in, out + done, base, std::make_index_sequence<32>());
}

using Unpack = void (*)(const std::uint32_t*, std::size_t, std::uint32_t*, std::uint32_t);

template <bool Gaps, std::size_t... Bits>
constexpr std::array<Unpack, sizeof...(Bits)> unpackers(std::index_sequence<Bits...>) {
    return {&unpack<static_cast<unsigned>(Bits), Gaps>...};
}

constexpr std::array<Unpack, 33> kUnpackCounts = unpackers<false>(std::make_index_sequence<33>());
constexpr std::array<Unpack, 33> kUnpackDocs = unpackers<true>(std::make_index_sequence<33>());

}  // namespace

PackedPostings::PackedPostings(const std::vector<std::uint64_t>& offsets, const DocId* docs,
                               const std::uint16_t* counts)
    : offsets_(offsets) {
    if (offsets_.empty()) offsets_.push_back(0);
    first_block_.reserve(offsets_.size());
    std::size_t blocks = 0;
    for (std::size_t l = 0; l + 1 < offsets_.size(); ++l)
        blocks += (offsets_[l + 1] - offsets_[l] + kEntries - 1) / kEntries;
    blocks_.reserve(blocks);
    std::array<std::uint32_t, kEntries> gaps{};
    std::array<std::uint32_t, kEntries> block_counts{};
    for (std::size_t l = 0; l + 1 < offsets_.size(); ++l) {
        if (offsets_[l + 1] < offsets_[l]) throw std::invalid_argument("Packed postings: list offsets descend.");
        first_block_.push_back(static_cast<std::uint32_t>(blocks_.size()));
        for (std::uint64_t begin = offsets_[l]; begin < offsets_[l + 1]; begin += kEntries) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kEntries, offsets_[l + 1] - begin));
            const DocId* block_docs = docs + begin;
            std::uint32_t largest_gap = 0;
            std::uint32_t largest_count = 0;
            for (std::size_t i = 0; i + 1 < n; ++i) {
                if (block_docs[i + 1] <= block_docs[i])
                    throw std::invalid_argument("Packed postings: the documents of list " + std::to_string(l) +
                                                " are not strictly ascending.");
                // Consecutive documents are gap 0, so a dense run packs in no bits.
                gaps[i] = block_docs[i + 1] - block_docs[i] - 1;
                largest_gap = std::max(largest_gap, gaps[i]);
            }
            for (std::size_t i = 0; i < n; ++i) {
                block_counts[i] = counts[begin + i];
                largest_count = std::max(largest_count, block_counts[i]);
            }
            if (payload_.size() > std::numeric_limits<std::uint32_t>::max())
                throw std::length_error("Packed postings: more than 2^32 words of payload.");
            const unsigned gap_bits = bits_of(largest_gap);
            const unsigned count_bits = bits_of(largest_count);
            blocks_.push_back({block_docs[0], block_docs[n - 1], static_cast<std::uint32_t>(payload_.size()),
                               static_cast<std::uint32_t>(gap_bits | count_bits << 8 | (n - 1) << 16)});
            pack(gaps.data(), n - 1, gap_bits, payload_);
            pack(block_counts.data(), n, count_bits, payload_);
        }
    }
    first_block_.push_back(static_cast<std::uint32_t>(blocks_.size()));
    payload_.resize(payload_.size() + kSpareWords, 0);
    payload_.shrink_to_fit();
}

std::size_t PackedPostings::list_of(std::size_t entry) const {
    // The last list that starts at or before `entry`: empty lists before it
    // start there too, and upper_bound passes them.
    return static_cast<std::size_t>(std::upper_bound(offsets_.begin(), offsets_.end(), std::uint64_t{entry}) -
                                    offsets_.begin()) -
           1;
}

std::size_t PackedPostings::lower_bound(std::size_t begin, std::size_t end, DocId target) const {
    if (begin >= end) return end;
    const std::size_t list = list_of(begin);
    const std::size_t last_block = block_of(list, end - 1);
    const std::size_t b = block_reaching(block_of(list, begin), last_block, target);
    if (b > last_block) return end;
    DocId docs[kDocRoom];
    std::uint32_t counts[kEntries];
    const std::size_t n = decode(b, docs, counts);
    const std::size_t first = block_begin(list, b);
    const std::size_t from = std::max(begin, first) - first;
    const std::size_t entry = first + static_cast<std::size_t>(std::lower_bound(docs + from, docs + n, target) - docs);
    return std::min(entry, end);
}

std::size_t PackedPostings::decode_docs(std::size_t b, DocId* docs) const {
    const Block& block = blocks_[b];
    const std::size_t n = block.entries();
    // The first document from the header, the others from the gaps after it.
    docs[0] = block.first;
    if (n > 1) kUnpackDocs[block.gap_bits()](payload_.data() + block.payload, n - 1, docs + 1, block.first);
    return n;
}

void PackedPostings::decode_counts(std::size_t b, std::uint32_t* counts) const {
    const Block& block = blocks_[b];
    const std::size_t n = block.entries();
    kUnpackCounts[block.count_bits()](payload_.data() + block.payload + words_of(n - 1, block.gap_bits()), n, counts, 0);
}

void PackedPostings::decode_all(DocId* docs, std::uint16_t* counts) const {
    DocId block_docs[kDocRoom];
    std::uint32_t block_counts[kEntries];
    std::size_t e = 0;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const std::size_t n = decode(b, block_docs, block_counts);
        std::copy(block_docs, block_docs + n, docs + e);
        for (std::size_t i = 0; i < n; ++i) counts[e + i] = static_cast<std::uint16_t>(block_counts[i]);
        e += n;
    }
}

}  // namespace rankvane
