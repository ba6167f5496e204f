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
#if defined(__GNUC__)
    return largest == 0 ? 0 : 32 - static_cast<unsigned>(__builtin_clz(largest));
#else
    unsigned bits = 0;
    while (largest != 0) {
        ++bits;
        largest >>= 1;
    }
    return bits;
#endif
}

std::size_t rows_of(std::size_t values) { return (values + kLanes - 1) / kLanes; }

// Words that `values` values of `bits` bits take: each of the kLanes lanes
// holds every kLanes-th value, in whole words.
std::size_t words_of(std::size_t values, unsigned bits) {
    return (rows_of(values) * bits + 31) / 32 * kLanes;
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

// A block's values in whole chunks: its entries, then zeros.
using BlockValues = std::array<std::uint32_t, PackedPostings::kEntries>;

#if defined(__SSE2__)

__m128i load_row(const std::uint32_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
void store_row(std::uint32_t* at, __m128i row) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), row); }

// Row R of values below 2^Bits into the lanes' words at `out`, the layout
// the unpackers read: each lane's row r takes its bits [r * Bits,
// (r + 1) * Bits), lowest first. `word` holds the word being filled; every
// shift, and whether the row ends a word, is known at compile time.
template <unsigned Bits, std::size_t R>
void pack_row(const std::uint32_t* values, std::uint32_t* out, __m128i& word) {
    constexpr std::size_t first_bit = R * Bits;
    constexpr int shift = first_bit % 32;
    const __m128i row = load_row(values + R * kLanes);
    if constexpr (shift == 0) {
        word = row;
    } else {
        word = _mm_or_si128(word, _mm_slli_epi32(row, shift));
    }
    if constexpr (shift + Bits >= 32) {
        store_row(out + first_bit / 32 * kLanes, word);
        // The row's high bits that did not fit start the next word.
        if constexpr (shift + Bits > 32) word = _mm_srli_epi32(row, 32 - shift);
    }
}

template <unsigned Bits, std::size_t Chunk, std::size_t... R>
void pack_chunk(const std::uint32_t* values, std::uint32_t* out, __m128i& word, std::index_sequence<R...>) {
    (pack_row<Bits, Chunk * kChunkRows + R>(values, out, word), ...);
}

// The first `chunks` chunks of a block's values (zeros past its entries) at
// `out`: words_of(chunks * kChunkEntries, Bits) words, which hold the
// words_of(n, Bits) of its n entries first.
template <unsigned Bits>
void pack_chunks(const std::uint32_t* values, std::size_t chunks, std::uint32_t* out) {
    if constexpr (Bits > 0) {
        constexpr auto rows = std::make_index_sequence<kChunkRows>();
        __m128i word = _mm_setzero_si128();
        pack_chunk<Bits, 0>(values, out, word, rows);
        if (chunks > 1) pack_chunk<Bits, 1>(values, out, word, rows);
        if (chunks > 2) pack_chunk<Bits, 2>(values, out, word, rows);
        if (chunks > 3) pack_chunk<Bits, 3>(values, out, word, rows);
        const std::size_t end_bit = chunks * kChunkRows * Bits;
        if (end_bit % 32 != 0) store_row(out + end_bit / 32 * kLanes, word);
    }
}

using PackChunks = void (*)(const std::uint32_t*, std::size_t, std::uint32_t*);

template <std::size_t... Bits>
constexpr std::array<PackChunks, sizeof...(Bits)> chunk_packers(std::index_sequence<Bits...>) {
    return {&pack_chunks<static_cast<unsigned>(Bits)>...};
}

constexpr std::array<PackChunks, 33> kPackChunks = chunk_packers(std::make_index_sequence<33>());

// n values below 2^bits, zeros after them to their row's end, packed into
// at least words_of(n, bits) words at `out` (room for kEntries). `values`
// has room for kEntries: the rows past the last are zeroed to the chunk's end.
void pack_values(std::uint32_t* values, std::size_t n, unsigned bits, std::uint32_t* out) {
    if (bits == 0) return;
    const std::size_t chunks = (n + kChunkEntries - 1) / kChunkEntries;
    for (std::size_t row = rows_of(n); row < chunks * kChunkRows; ++row) store_row(values + row * kLanes, _mm_setzero_si128());
    kPackChunks[bits](values, chunks, out);
}

// Each document's gap from the one kLanes before it, less kLanes (the
// first row's from first - kLanes + lane), into `gaps`, zeros past n; returns
// the OR of the gaps, whose width is the largest's.
std::uint32_t block_gaps(const DocId* docs, std::size_t n, std::uint32_t* gaps) {
    std::uint32_t any = 0;
    std::size_t i = 0;
    for (; i < std::min(n, kLanes); ++i) any |= gaps[i] = docs[i] - docs[0] - static_cast<DocId>(i);
    const __m128i lanes = _mm_set1_epi32(static_cast<int>(kLanes));
    __m128i any_row = _mm_setzero_si128();
    for (; i + kLanes <= n; i += kLanes) {
        const __m128i row = _mm_sub_epi32(_mm_sub_epi32(load_row(docs + i), load_row(docs + i - kLanes)), lanes);
        store_row(gaps + i, row);
        any_row = _mm_or_si128(any_row, row);
    }
    for (; i < n; ++i) any |= gaps[i] = docs[i] - docs[i - kLanes] - static_cast<DocId>(kLanes);
    for (; i % kLanes != 0; ++i) gaps[i] = 0;
    alignas(16) std::uint32_t lanes_any[kLanes];
    store_row(lanes_any, any_row);
    return any | lanes_any[0] | lanes_any[1] | lanes_any[2] | lanes_any[3];
}

// The least of n counts (below 2^16, so signed compares hold).
std::uint32_t least_count(const std::uint32_t* counts, std::size_t n) {
    std::size_t i = 0;
    std::uint32_t least = counts[0];
    if (n >= kLanes) {
        __m128i row_least = load_row(counts);
        for (i = kLanes; i + kLanes <= n; i += kLanes) {
            const __m128i row = load_row(counts + i);
            const __m128i lower = _mm_cmplt_epi32(row, row_least);
            row_least = _mm_or_si128(_mm_and_si128(lower, row), _mm_andnot_si128(lower, row_least));
        }
        alignas(16) std::uint32_t lanes_least[kLanes];
        store_row(lanes_least, row_least);
        least = *std::min_element(lanes_least, lanes_least + kLanes);
    }
    for (; i < n; ++i) least = std::min(least, counts[i]);
    return least;
}

// Counts less `base` into `lifted`, zeros past n; returns their OR.
std::uint32_t lifted_counts(const std::uint32_t* counts, std::size_t n, std::uint32_t base, std::uint32_t* lifted) {
    const __m128i bases = _mm_set1_epi32(static_cast<int>(base));
    __m128i any_row = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const __m128i row = _mm_sub_epi32(load_row(counts + i), bases);
        store_row(lifted + i, row);
        any_row = _mm_or_si128(any_row, row);
    }
    std::uint32_t any = 0;
    for (; i < n; ++i) any |= lifted[i] = counts[i] - base;
    for (; i % kLanes != 0; ++i) lifted[i] = 0;
    alignas(16) std::uint32_t lanes_any[kLanes];
    store_row(lanes_any, any_row);
    return any | lanes_any[0] | lanes_any[1] | lanes_any[2] | lanes_any[3];
}

#else

// Without SSE2, the same a value at a time, words_of(n, bits) words exactly.
void pack_values(std::uint32_t* values, std::size_t n, unsigned bits, std::uint32_t* out) {
    if (bits == 0) return;
    std::fill(out, out + words_of(n, bits), 0u);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t lane = i % kLanes;
        const std::size_t bit = i / kLanes * bits;
        const std::size_t word = bit / 32 * kLanes + lane;
        const unsigned shift = bit % 32;
        out[word] |= values[i] << shift;
        if (shift + bits > 32) out[word + kLanes] |= values[i] >> (32 - shift);
    }
}

std::uint32_t block_gaps(const DocId* docs, std::size_t n, std::uint32_t* gaps) {
    std::uint32_t any = 0;
    std::size_t i = 0;
    for (; i < n; ++i) {
        const DocId before = i < kLanes ? docs[0] - static_cast<DocId>(kLanes - i) : docs[i - kLanes];
        any |= gaps[i] = docs[i] - before - static_cast<DocId>(kLanes);
    }
    for (; i % kLanes != 0; ++i) gaps[i] = 0;
    return any;
}

std::uint32_t least_count(const std::uint32_t* counts, std::size_t n) { return *std::min_element(counts, counts + n); }

std::uint32_t lifted_counts(const std::uint32_t* counts, std::size_t n, std::uint32_t base, std::uint32_t* lifted) {
    std::uint32_t any = 0;
    std::size_t i = 0;
    for (; i < n; ++i) any |= lifted[i] = counts[i] - base;
    for (; i % kLanes != 0; ++i) lifted[i] = 0;
    return any;
}

#endif

}  // namespace

void PackedPostingsBuilder::pack_block(const DocId* docs, const std::uint32_t* counts, std::size_t n) {
    if (payload_.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("Packed postings: more than 2^32 words of payload.");
    BlockValues gaps;
    BlockValues lifted;
    // The width of an OR is the width of the largest value.
    const unsigned gap_bits = bits_of(block_gaps(docs, n, gaps.data()));
    // Counts are packed less their least, up to 255 (a byte of the header):
    // counts all one take no bits.
    const std::uint32_t count_base = counts_all_one_ ? 1 : std::min<std::uint32_t>(least_count(counts, n), 255);
    const unsigned count_bits = counts_all_one_ ? 0 : bits_of(lifted_counts(counts, n, count_base, lifted.data()));
    blocks_.push_back({docs[0], docs[n - 1], static_cast<std::uint32_t>(payload_.size()),
                       static_cast<std::uint32_t>(gap_bits | count_bits << 8 | (n - 1) << 16 | count_base << 24)});
    BlockValues packed;
    pack_values(gaps.data(), n, gap_bits, packed.data());
    payload_.insert(payload_.end(), packed.data(), packed.data() + words_of(n, gap_bits));
    if (count_bits == 0) return;
    pack_values(lifted.data(), n, count_bits, packed.data());
    payload_.insert(payload_.end(), packed.data(), packed.data() + words_of(n, count_bits));
}

PackedPostingsBuilder::PackedPostingsBuilder(std::size_t lists, std::size_t blocks, std::size_t payload_words,
                                             bool counts_all_one)
    : counts_all_one_(counts_all_one) {
    // What a block's visitor sees of the counts, which add never copies.
    if (counts_all_one_) std::fill(std::begin(counts_), std::end(counts_), 1u);
    packed_.offsets_.reserve(lists + 1);
    packed_.offsets_.push_back(0);
    packed_.first_block_.reserve(lists + 1);
    blocks_.reserve(blocks);
    payload_.reserve(payload_words + PackedPostings::kSpareWords);
}

void PackedPostingsBuilder::copy_block(const PackedPostings& from, std::size_t b, DocId shift) {
    PackedPostings::Block block = from.blocks_[b];
    block.first -= shift;
    block.last -= shift;
    const std::size_t n = block.entries();
    const std::uint32_t* words = from.payload_.data() + block.payload;
    const std::size_t word_count = words_of(n, block.gap_bits()) + words_of(n, block.count_bits());
    if (payload_.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("Packed postings: more than 2^32 words of payload.");
    block.payload = static_cast<std::uint32_t>(payload_.size());
    blocks_.push_back(block);
    payload_.insert(payload_.end(), words, words + word_count);
    entries_ += n;
}

PackedPostings PackedPostingsBuilder::finish() {
    packed_.first_block_.push_back(static_cast<std::uint32_t>(blocks_.size()));
    payload_.resize(payload_.size() + PackedPostings::kSpareWords, 0);
    // Slack beyond a sixteenth is given back; less is not worth a copy.
    if (payload_.capacity() - payload_.size() > payload_.size() / 16) payload_.shrink_to_fit();
    if (blocks_.capacity() - blocks_.size() > blocks_.size() / 16) blocks_.shrink_to_fit();
    packed_.blocks_ = std::move(blocks_);
    packed_.payload_ = std::move(payload_);
    return std::move(packed_);
}


PackedPostings::PackedPostings(const std::vector<std::uint64_t>& offsets, const DocId* docs,
                               const std::uint16_t* counts) {
    const std::size_t lists = offsets.empty() ? 0 : offsets.size() - 1;
    std::size_t blocks = 0;
    for (std::size_t l = 0; l < lists; ++l) {
        if (offsets[l + 1] < offsets[l]) throw std::invalid_argument("Packed postings: list offsets descend.");
        blocks += blocks_of(offsets[l + 1] - offsets[l]);
    }
    PackedPostingsBuilder builder(lists, blocks, 0);
    const auto no_pass = [](std::size_t, const DocId*, const std::uint32_t*, std::size_t) {};
    for (std::size_t l = 0; l < lists; ++l) {
        const std::size_t begin = static_cast<std::size_t>(offsets[l]);
        const std::size_t end = static_cast<std::size_t>(offsets[l + 1]);
        for (std::size_t e = begin + 1; e < end; ++e)
            if (docs[e] <= docs[e - 1])
                throw std::invalid_argument("Packed postings: the documents of list " + std::to_string(l) +
                                            " are not strictly ascending.");
        builder.add(docs + begin, counts + begin, end - begin, no_pass);
        builder.end_list(no_pass);
    }
    *this = builder.finish();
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

PackedPostings PackedPostings::checked(std::vector<std::uint64_t> offsets, SharedArray<Block> blocks,
                                       SharedArray<std::uint32_t> payload, std::uint64_t doc_limit) {
    if (offsets.empty() || offsets[0] != 0) throw std::invalid_argument("Packed postings: list offsets must start at 0.");
    if (blocks.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("Packed postings: more than 2^32 blocks.");
    PackedPostings packed;
    packed.first_block_.reserve(offsets.size());
    std::uint64_t block_total = 0;
    for (std::size_t l = 0; l + 1 < offsets.size(); ++l) {
        if (offsets[l + 1] < offsets[l]) throw std::invalid_argument("Packed postings: list offsets descend.");
        packed.first_block_.push_back(static_cast<std::uint32_t>(block_total));
        block_total += blocks_of(offsets[l + 1] - offsets[l]);
        // Block numbers are 32-bit; a count past them cannot match the headers.
        if (block_total > blocks.size()) break;
    }
    if (block_total != blocks.size())
        throw std::invalid_argument("Packed postings: the lists take " + std::to_string(block_total) +
                                    " blocks or more, but " + std::to_string(blocks.size()) + " are stored.");
    packed.first_block_.push_back(static_cast<std::uint32_t>(block_total));
    if (payload.size() < kSpareWords)
        throw std::invalid_argument("Packed postings: the payload holds " + std::to_string(payload.size()) +
                                    " words, fewer than the " + std::to_string(kSpareWords) + " spare words.");
    packed.offsets_ = std::move(offsets);
    packed.blocks_ = std::move(blocks);
    packed.payload_ = std::move(payload);
    const std::string fault = packed.fault(doc_limit);
    if (!fault.empty()) throw std::invalid_argument("Packed postings: " + fault);
    return packed;
}

std::string PackedPostings::fault(std::uint64_t doc_limit) const {
    // Where the next block's words must start: blocks are packed in order,
    // each right after the one before.
    std::uint64_t words = 0;
    DocId docs[kDocRoom];
    std::uint32_t counts[kEntries];
    for (std::size_t l = 0; l < list_count(); ++l) {
        for (std::size_t b = first_block_[l]; b < first_block_[l + 1]; ++b) {
            const Block& block = blocks_[b];
            auto what = [b, l] { return "block " + std::to_string(b) + " (of list " + std::to_string(l) + ")"; };
            const std::size_t n = std::min<std::uint64_t>(kEntries, offsets_[l + 1] - block_begin(l, b));
            if (block.entries() != n)
                return what() + " holds " + std::to_string(block.entries()) + " entries, but its list puts " +
                       std::to_string(n) + " there.";
            if (block.gap_bits() > 32 || block.count_bits() > 16)
                return what() + " packs gaps in " + std::to_string(block.gap_bits()) + " bits and counts in " +
                       std::to_string(block.count_bits()) + ", more than 32 and 16.";
            if (block.payload != words)
                return what() + " starts at word " + std::to_string(block.payload) + ", but packing puts it at " +
                       std::to_string(words) + ".";
            words += words_of(n, block.gap_bits()) + words_of(n, block.count_bits());
            if (words > payload_words())
                return what() + " runs past the payload's " + std::to_string(payload_words()) + " words.";
            decode(b, docs, counts);
            if (docs[0] != block.first || docs[n - 1] != block.last)
                return what() + " does not hold the first and last documents its header states.";
            if (b > first_block_[l] && block.first <= blocks_[b - 1].last)
                return what() + " does not start past the block before it.";
            bool ascending = true;
            for (std::size_t i = 1; i < n; ++i) ascending &= docs[i] > docs[i - 1];
            if (!ascending) return what() + " holds documents that are not strictly ascending.";
            if (block.last >= doc_limit)
                return what() + " holds document " + std::to_string(block.last) + ", not below " +
                       std::to_string(doc_limit) + ".";
            std::uint32_t least = counts[0];
            std::uint32_t largest = counts[0];
            for (std::size_t i = 1; i < n; ++i) {
                least = std::min(least, counts[i]);
                largest = std::max(largest, counts[i]);
            }
            if (largest > std::numeric_limits<std::uint16_t>::max())
                return what() + " holds count " + std::to_string(largest) + ", past 16 bits.";
            if (block.count_base() != std::min<std::uint32_t>(least, 255))
                return what() + " packs its counts less " + std::to_string(block.count_base()) +
                       ", not less their least (up to 255).";
        }
    }
    if (words != payload_words())
        return "the payload holds " + std::to_string(payload_words()) + " words, but the blocks take " +
               std::to_string(words) + ".";
    return {};
}

}  // namespace rankvane
