#include "index/PackedPostings.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rankvane {

namespace {

constexpr std::size_t kLanes = PackedPostings::kLanes;
constexpr std::size_t kChunkEntries = PackedPostings::kChunkEntries;
constexpr std::size_t kChunkRows = kChunkEntries / kLanes;
constexpr std::size_t kChunks = PackedPostings::kEntries / kChunkEntries;

unsigned bits_of(std::uint32_t largest) {
    unsigned bits = 0;
    while (largest != 0) {
        ++bits;
        largest >>= 1;
    }
    return bits;
}

std::size_t rows_of(std::size_t values) { return (values + kLanes - 1) / kLanes; }

// Words that `values` values of `bits` bits take: each of the kLanes lanes
// holds every kLanes-th value, in whole words.
std::size_t words_of(std::size_t values, unsigned bits) {
    return (rows_of(values) * bits + 31) / 32 * kLanes;
}

// Appends `n` values of `bits` bits each across kLanes interleaved lanes:
// value i goes to lane i % kLanes, row i / kLanes, and row r of a lane takes
// its bits [r * bits, (r + 1) * bits), lowest first, from the lane's words
// (word w of lane l is word w * kLanes + l). A row of kLanes values then
// unpacks with one vector shift and mask.
void pack(const std::uint32_t* values, std::size_t n, unsigned bits, std::vector<std::uint32_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + words_of(n, bits), 0);
    if (bits == 0) return;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t lane = i % kLanes;
        const std::size_t bit = i / kLanes * bits;
        const std::size_t word = start + bit / 32 * kLanes + lane;
        const unsigned shift = bit % 32;
        out[word] |= values[i] << shift;
        if (shift + bits > 32) out[word + kLanes] |= values[i] >> (32 - shift);
    }
}

#if defined(__SSE2__)

// Row R of `Bits` bits in every lane: one word's shift and mask, or two
// words' where the row straddles them, decided at compile time.
template <unsigned Bits, std::size_t R>
__m128i packed_row(const std::uint32_t* in) {
    constexpr std::size_t word = R * Bits / 32;
    constexpr int shift = R * Bits % 32;
    if constexpr (Bits == 0) {
        return _mm_setzero_si128();
    } else {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + word * kLanes));
        if constexpr (Bits == 32) {
            return low;
        } else {
            const __m128i mask = _mm_set1_epi32(static_cast<int>((std::uint32_t{1} << Bits) - 1));
            __m128i row = _mm_srli_epi32(low, shift);
            if constexpr (shift + Bits > 32) {
                const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (word + 1) * kLanes));
                row = _mm_or_si128(row, _mm_slli_epi32(high, 32 - shift));
            }
            return _mm_and_si128(row, mask);
        }
    }
}

// Rows [Chunk * kChunkRows, (Chunk + 1) * kChunkRows) of a block into `out`
// (kChunkEntries values), every shift and mask a constant: the loop unrolls
// into straight code. Gaps (`Gaps`) come back as documents: each lane adds
// its row's gap (less kLanes) to its document a row before, `previous` for
// the chunk's first row. The lanes' sums are independent: one add per row
// on the chain, no sum across lanes.
template <unsigned Bits, bool Gaps, std::size_t Chunk, std::size_t... R>
void unpack_rows(const std::uint32_t* __restrict in, std::uint32_t* __restrict out,
                 const std::uint32_t* __restrict previous, std::index_sequence<R...>) {
    constexpr std::size_t first_row = Chunk * kChunkRows;
    if constexpr (Gaps) {
        const __m128i lanes = _mm_set1_epi32(static_cast<int>(kLanes));
        __m128i docs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous));
        ((docs = _mm_add_epi32(docs, _mm_add_epi32(packed_row<Bits, first_row + R>(in), lanes)),
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + R * kLanes), docs)),
         ...);
    } else {
        const __m128i base = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous));
        (_mm_storeu_si128(reinterpret_cast<__m128i*>(out + R * kLanes),
                          _mm_add_epi32(packed_row<Bits, first_row + R>(in), base)),
         ...);
    }
}

#else

// Without SSE2, the same rows a lane at a time.
template <unsigned Bits, std::size_t R>
void packed_row(const std::uint32_t* in, std::uint32_t* row) {
    constexpr std::size_t word = R * Bits / 32;
    constexpr unsigned shift = R * Bits % 32;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        if constexpr (Bits == 0) {
            row[lane] = 0;
        } else if constexpr (Bits == 32) {
            row[lane] = in[word * kLanes + lane];
        } else {
            std::uint32_t value = in[word * kLanes + lane] >> shift;
            if constexpr (shift + Bits > 32) value |= in[(word + 1) * kLanes + lane] << (32 - shift);
            row[lane] = value & ((std::uint32_t{1} << Bits) - 1);
        }
    }
}

template <unsigned Bits, bool Gaps, std::size_t Chunk, std::size_t... R>
void unpack_rows(const std::uint32_t* __restrict in, std::uint32_t* __restrict out,
                 const std::uint32_t* __restrict previous, std::index_sequence<R...>) {
    (packed_row<Bits, Chunk * kChunkRows + R>(in, out + R * kLanes), ...);
    for (std::size_t i = 0; i < kChunkEntries; ++i) {
        if constexpr (Gaps) {
            out[i] += (i < kLanes ? previous[i] : out[i - kLanes]) + static_cast<std::uint32_t>(kLanes);
        } else {
            out[i] += previous[i % kLanes];
        }
    }
}

#endif

// One function per width and chunk, known at compile time. A short block's
// last chunk reads past its own words into the next block's or the
// payload's spare words; what it decodes there is not read. `previous`:
// the kLanes documents before the chunk's first, or for counts the base
// each lane adds.
template <unsigned Bits, bool Gaps, std::size_t Chunk>
void unpack_chunk(const std::uint32_t* in, std::uint32_t* out, const std::uint32_t* previous) {
    unpack_rows<Bits, Gaps, Chunk>(in, out, previous, std::make_index_sequence<kChunkRows>());
}

using UnpackChunk = void (*)(const std::uint32_t*, std::uint32_t*, const std::uint32_t*);
using ChunkUnpackers = std::array<UnpackChunk, kChunks>;

template <unsigned Bits, bool Gaps, std::size_t... Chunk>
constexpr ChunkUnpackers chunk_unpackers(std::index_sequence<Chunk...>) {
    return {&unpack_chunk<Bits, Gaps, Chunk>...};
}

template <bool Gaps, std::size_t... Bits>
constexpr std::array<ChunkUnpackers, sizeof...(Bits)> unpackers(std::index_sequence<Bits...>) {
    return {chunk_unpackers<static_cast<unsigned>(Bits), Gaps>(std::make_index_sequence<kChunks>())...};
}

constexpr std::array<ChunkUnpackers, 33> kUnpackCounts = unpackers<false>(std::make_index_sequence<33>());
constexpr std::array<ChunkUnpackers, 33> kUnpackDocs = unpackers<true>(std::make_index_sequence<33>());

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
            for (std::size_t i = 1; i < n; ++i)
                if (block_docs[i] <= block_docs[i - 1])
                    throw std::invalid_argument("Packed postings: the documents of list " + std::to_string(l) +
                                                " are not strictly ascending.");
            // Each lane's gaps: a document less the one kLanes before it,
            // less kLanes, so a run of consecutive documents packs in no
            // bits. The first row's are from first - kLanes + lane (mod 2^32).
            std::uint32_t largest_gap = 0;
            std::uint32_t largest_count = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const DocId before = i < kLanes ? block_docs[0] - static_cast<DocId>(kLanes - i) : block_docs[i - kLanes];
                gaps[i] = block_docs[i] - before - static_cast<DocId>(kLanes);
                largest_gap = std::max(largest_gap, gaps[i]);
            }
            const std::uint32_t count_base =
                std::min<std::uint32_t>(*std::min_element(counts + begin, counts + begin + n), 255);
            for (std::size_t i = 0; i < n; ++i) {
                block_counts[i] = counts[begin + i] - count_base;
                largest_count = std::max(largest_count, block_counts[i]);
            }
            if (payload_.size() > std::numeric_limits<std::uint32_t>::max())
                throw std::length_error("Packed postings: more than 2^32 words of payload.");
            const unsigned gap_bits = bits_of(largest_gap);
            const unsigned count_bits = bits_of(largest_count);
            blocks_.push_back({block_docs[0], block_docs[n - 1], static_cast<std::uint32_t>(payload_.size()),
                               static_cast<std::uint32_t>(gap_bits | count_bits << 8 | (n - 1) << 16 | count_base << 24)});
            pack(gaps.data(), n, gap_bits, payload_);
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
    const std::size_t n = decode_docs(b, docs);
    const std::size_t first = block_begin(list, b);
    const std::size_t from = std::max(begin, first) - first;
    const std::size_t entry = first + static_cast<std::size_t>(std::lower_bound(docs + from, docs + n, target) - docs);
    return std::min(entry, end);
}

std::size_t PackedPostings::decode_docs(std::size_t b, DocId* docs) const {
    const Block& block = blocks_[b];
    const std::size_t n = block.entries();
    const ChunkUnpackers& unpack = kUnpackDocs[block.gap_bits()];
    const std::uint32_t* in = payload_.data() + block.payload;
    DocId before[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) before[lane] = block.first - static_cast<DocId>(kLanes - lane);
    unpack[0](in, docs, before);
    for (std::size_t c = 1; c * kChunkEntries < n; ++c)
        unpack[c](in, docs + c * kChunkEntries, docs + c * kChunkEntries - kLanes);
    return n;
}

void PackedPostings::decode_counts(std::size_t b, std::uint32_t* counts) const {
    const Block& block = blocks_[b];
    const std::size_t n = block.entries();
    const ChunkUnpackers& unpack = kUnpackCounts[block.count_bits()];
    const std::uint32_t* in = payload_.data() + block.payload + words_of(n, block.gap_bits());
    std::uint32_t bases[kLanes];
    std::fill(bases, bases + kLanes, block.count_base());
    for (std::size_t c = 0; c * kChunkEntries < n; ++c) unpack[c](in, counts + c * kChunkEntries, bases);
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
