#include "index/FreqStore.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace rankvane {

void FreqStore::add_entry(TermId term, std::uint64_t count) {
    // Encoded on the stack, then appended at once: a push_back per byte
    // compiled to a call per byte, about 6% of a fit.
    std::uint8_t bytes[kMaxEntryBytes];
    const std::size_t length = encode_entry(bytes, term, count);
    encoded_.insert(encoded_.end(), bytes, bytes + length);
    ++entry_count_;
}

void FreqStore::clear() {
    // The leading 0 stays, since document d spans offsets d to d + 1 and doc_count relies on one
    // offset more than documents.
    doc_offsets_.assign(1, 0);
    encoded_.clear();
    encoded_.shrink_to_fit();
    entry_count_ = 0;
}

void FreqStore::reserve(std::size_t docs, std::size_t entries) {
    doc_offsets_.reserve(docs + 1);
    // Two bytes an entry is the common size: a one-byte id and count, or a
    // two-byte id.
    encoded_.reserve(2 * entries);
}

namespace {

// Gives back slack beyond what the next updates need: an addition's append
// then fits where the store is, rather than copying all of it.
template <class T>
void trim_to_update_room(std::vector<T>& values) {
    const std::size_t room = with_update_room(values.size());
    if (values.capacity() <= room) return;
    // A new vector filled within its reserved capacity keeps the room, which shrink_to_fit could
    // drop. Both buffers are held until the swapped-out one is freed on return.
    std::vector<T> trimmed;
    trimmed.reserve(room);
    trimmed.assign(values.begin(), values.end());
    values.swap(trimmed);
}

}  // namespace

void FreqStore::shrink_to_update_room() {
    trim_to_update_room(doc_offsets_);
    trim_to_update_room(encoded_);
}

// Re-encodes entry by entry because a new id can take another number of bytes: 100 fits in one,
// 200 needs two. new_ids is indexed by old id and must cover each id in the store; the order of
// entries within a document stays.
FreqStore FreqStore::remapped(const std::vector<TermId>& new_ids) const {
    FreqStore store;
    store.reserve(doc_count(), entry_count_);
    for (std::size_t doc = 0; doc < doc_count(); ++doc) {
        for_each_in(doc, [&](TermId term, std::uint64_t count) { store.add_entry(new_ids[term], count); });
        store.end_document();
    }
    store.shrink_to_update_room();
    return store;
}

FreqStore FreqStore::appended(const FreqStore& other) const {
    FreqStore store;
    // Room for both first, so append copies each byte once.
    store.doc_offsets_.reserve(doc_offsets_.size() + other.doc_count());
    // Copy assignment into a vector with enough capacity reuses its buffer, so the room reserved
    // above survives.
    store.doc_offsets_ = doc_offsets_;
    store.encoded_.reserve(encoded_.size() + other.encoded_.size());
    store.encoded_ = encoded_;
    store.entry_count_ = entry_count_;
    store.append(other);
    return store;
}

FreqStore FreqStore::kept(const std::vector<std::uint8_t>& removed) const {
    FreqStore store = *this;
    store.keep(removed);
    return store;
}

void FreqStore::append(const FreqStore& other) {
    // Whole byte ranges: an entry's encoding does not depend on its place.
    // Room for a few more additions of the size, so a run of small ones does
    // not copy the whole store each time.
    const std::size_t bytes = encoded_.size() + other.encoded_.size();
    if (bytes > encoded_.capacity()) encoded_.reserve(bytes + bytes / 16);
    const std::size_t offsets = doc_offsets_.size() + other.doc_count();
    if (offsets > doc_offsets_.capacity()) doc_offsets_.reserve(offsets + offsets / 16);
    // The other store's offsets count from its own first byte. With 10 bytes held here, its
    // offsets 0, 4, 7 add 14 and 17; its leading 0 is skipped, being this store's last offset
    // already. The shift must be read before the bytes are appended.
    const std::uint64_t shift = encoded_.size();
    for (std::size_t doc = 1; doc < other.doc_offsets_.size(); ++doc)
        doc_offsets_.push_back(other.doc_offsets_[doc] + shift);
    encoded_.insert(encoded_.end(), other.encoded_.begin(), other.encoded_.end());
    entry_count_ += other.entry_count_;
}

// Compacts in place, alternating runs of kept and removed documents; removed needs a flag per
// document. With offsets 0, 4, 6, 9 and the middle document removed, the first run stays put, two
// bytes are scanned for entry ends, and the last three bytes move from 6 to 4, giving offsets 0,
// 4, 7.
void FreqStore::keep(const std::vector<std::uint8_t>& removed) {
    const std::size_t docs = doc_count();
    std::size_t removed_ends = 0;
    std::size_t kept_docs = 0;
    std::uint64_t kept_bytes = 0;
    for (std::size_t doc = 0; doc < docs;) {
        // A run of kept documents moves down as one byte range. Offsets are
        // rewritten at or below the run's own indices, after they were read.
        const std::size_t run = doc;
        const std::uint64_t run_begin = doc_offsets_[run];
        while (doc < docs && removed[doc] == 0) ++doc;
        if (doc > run) {
            const std::uint64_t run_end = doc_offsets_[doc];
            // Nothing moves until a removed document has left a gap. Source and target may overlap
            // when the run is longer than the gap, hence memmove.
            if (kept_bytes != run_begin)
                std::memmove(encoded_.data() + kept_bytes, encoded_.data() + run_begin, run_end - run_begin);
            for (std::size_t kept = run; kept < doc; ++kept)
                doc_offsets_[++kept_docs] = kept_bytes + (doc_offsets_[kept + 1] - run_begin);
            kept_bytes += run_end - run_begin;
        }
        // An entry's last byte is the one byte of its count without the
        // continuation bit; counting those in the removed documents counts
        // their count ends and term ends.
        for (; doc < docs && removed[doc] != 0; ++doc)
            for (std::uint64_t at = doc_offsets_[doc]; at < doc_offsets_[doc + 1]; ++at)
                removed_ends += (encoded_[at] & 0x80) == 0;
    }
    doc_offsets_.resize(kept_docs + 1);
    encoded_.resize(kept_bytes);
    // Two end bytes make one entry: id 200 with count 3 is stored as C8 01 03, where 01 and 03
    // lack the continuation bit.
    entry_count_ -= removed_ends / 2;
}

namespace {

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

// What can be wrong with a stored varint.
enum class VarintFault { none, cut, too_long, too_wide, not_shortest };

// The varint at `at`, which must end before `end` in at most `max_bytes`
// bytes, in its shortest form (no final zero byte after the first) and
// within 64 bits.
VarintFault read_checked_varint(const std::uint8_t*& at, const std::uint8_t* end, unsigned max_bytes,
                                std::uint64_t& value) {
    value = 0;
    for (unsigned i = 0;; ++i) {
        // The end is tested before the byte limit and before the read, so the pointer stops at the
        // document's end at the latest.
        if (at == end) return VarintFault::cut;
        if (i == max_bytes) return VarintFault::too_long;
        const std::uint8_t byte = *at++;
        // The tenth byte starts at bit 63, which leaves room for a single bit.
        if (i == 9 && byte > 1) return VarintFault::too_wide;
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        // A lone zero byte is the value 0, but 80 00 would spell the same 0 in two bytes and is
        // refused, so a value has one accepted encoding.
        if ((byte & 0x80) == 0) return byte == 0 && i > 0 ? VarintFault::not_shortest : VarintFault::none;
    }
}

[[noreturn]] void refuse_varint(VarintFault fault, const char* what, std::size_t entry, std::size_t doc) {
    // The texts follow the order of VarintFault, whose value is the index.
    static const char* const reasons[] = {"", "ends past its document's bytes", "is longer than its largest value needs",
                                          "exceeds 64 bits", "is not in its shortest form"};
    refuse(std::string("the ") + what + " of entry " + std::to_string(entry) + " (document " + std::to_string(doc) +
           ") " + reasons[static_cast<int>(fault)] + ".");
}

}  // namespace

// Checks a stored form and takes it over without re-encoding, throwing std::invalid_argument at
// the first fault. The offsets are checked first because the entry walk below builds its pointers
// from them.
FreqStore FreqStore::from_encoded(std::vector<std::uint64_t> doc_offsets, std::vector<std::uint8_t> encoded,
                                  std::size_t vocabulary_size) {
    if (doc_offsets.empty() || doc_offsets.front() != 0)
        refuse("the document offsets must start with 0 and hold one offset more than documents.");
    // Equal neighbours pass: they are an empty document.
    for (std::size_t doc = 1; doc < doc_offsets.size(); ++doc)
        if (doc_offsets[doc] < doc_offsets[doc - 1] || doc_offsets[doc] > encoded.size())
            refuse("document offset " + std::to_string(doc) + " is " + std::to_string(doc_offsets[doc]) +
                   ", outside the " + std::to_string(encoded.size()) + " bytes or below the offset before it.");
    if (doc_offsets.back() != encoded.size())
        refuse("the last document offset is " + std::to_string(doc_offsets.back()) + ", but the entries hold " +
               std::to_string(encoded.size()) + " bytes.");
    FreqStore store;
    for (std::size_t doc = 0; doc + 1 < doc_offsets.size(); ++doc) {
        const std::uint8_t* at = encoded.data() + doc_offsets[doc];
        const std::uint8_t* const end = encoded.data() + doc_offsets[doc + 1];
        // An id and its count must both end inside the document, so a document cut between the two
        // is refused as a cut count.
        while (at != end) {
            std::uint64_t term = 0, count = 0;
            // A term id is 32 bits: five bytes at most.
            VarintFault fault = read_checked_varint(at, end, 5, term);
            if (fault != VarintFault::none) refuse_varint(fault, "term id", store.entry_count_, doc);
            // Five bytes can carry 35 bits, so this bound, rather than the byte limit, keeps ids
            // within the vocabulary. The entry number in the message runs across the whole store,
            // not within the document.
            if (term >= vocabulary_size)
                refuse("the term id of entry " + std::to_string(store.entry_count_) + " (document " +
                       std::to_string(doc) + ") is " + std::to_string(term) + ", but the vocabulary holds " +
                       std::to_string(vocabulary_size) + " terms.");
            fault = read_checked_varint(at, end, 10, count);
            if (fault != VarintFault::none) refuse_varint(fault, "count", store.entry_count_, doc);
            ++store.entry_count_;
        }
    }
    store.doc_offsets_ = std::move(doc_offsets);
    store.encoded_ = std::move(encoded);
    return store;
}

std::size_t FreqStore::memory_bytes() const {
    return doc_offsets_.capacity() * sizeof(std::uint64_t) + encoded_.capacity();
}

namespace {

// Each term's first entry among the first doc_limit documents, plus the end.
std::vector<std::uint64_t> counted_list_offsets(const FreqStore& freq, std::size_t doc_limit,
                                                std::size_t vocabulary_size) {
    std::vector<std::uint64_t> offsets(vocabulary_size + 1, 0);
    freq.for_each_entry(doc_limit, [&](std::size_t, TermId term, std::uint64_t) { ++offsets[term + 1]; });
    for (std::size_t id = 0; id < vocabulary_size; ++id) offsets[id + 1] += offsets[id];
    return offsets;
}

// Fills postings.docs by postings.offsets; false when the documents do not
// fill every list exactly (offsets that are not these counts).
bool fill_postings(const FreqStore& freq, std::size_t doc_limit, Postings& postings) {
    const std::size_t terms = postings.offsets.size() - 1;
    postings.docs = std::make_shared<std::vector<DocId>>();
    postings.docs->reserve(with_update_room(postings.offsets.back()));
    postings.docs->resize(postings.offsets.back());
    std::vector<std::uint64_t> cursor(postings.offsets.begin(), postings.offsets.end() - 1);
    DocId* const docs = postings.docs->data();
    const std::uint64_t* const list_ends = postings.offsets.data() + 1;
    bool fits = true;
    freq.for_each_entry(doc_limit, [&](std::size_t doc, TermId term, std::uint64_t) {
        if (term >= terms || cursor[term] == list_ends[term]) {
            fits = false;
            return;
        }
        docs[cursor[term]++] = static_cast<DocId>(doc);
    });
    for (std::size_t id = 0; fits && id < terms; ++id) fits = cursor[id] == list_ends[id];
    return fits;
}

}  // namespace

Postings build_postings(const FreqStore& freq, std::size_t doc_limit, std::size_t vocabulary_size) {
    if (doc_limit > 0xFFFFFFFFull) throw std::length_error("Too many documents.");
    Postings postings;
    postings.offsets = counted_list_offsets(freq, doc_limit, vocabulary_size);
    fill_postings(freq, doc_limit, postings);
    return postings;
}

Postings build_postings(const FreqStore& freq, std::size_t doc_limit, std::size_t vocabulary_size,
                        std::vector<std::uint64_t> list_offsets) {
    if (doc_limit > 0xFFFFFFFFull) throw std::length_error("Too many documents.");
    if (list_offsets.size() != vocabulary_size + 1) return build_postings(freq, doc_limit, vocabulary_size);
    Postings postings;
    postings.offsets = std::move(list_offsets);
    if (fill_postings(freq, doc_limit, postings)) return postings;
    return build_postings(freq, doc_limit, vocabulary_size);
}

// Kept documents are renumbered without gaps in their old order: flags 0, 1, 0 map to 0,
// kRemovedDoc, 1. The edit keeps a pointer to the flags, so they must outlive it.
DocumentEdit::DocumentEdit(std::uint64_t doc_count, const std::vector<std::uint8_t>& flags)
    : old_doc_count(doc_count), removed(&flags), new_id(doc_count, kRemovedDoc) {
    DocId next = 0;
    for (std::size_t doc = 0; doc < doc_count; ++doc)
        if (flags[doc] == 0) new_id[doc] = next++;
}

// Handles a deletion when edit.removed is set and an addition otherwise. added is an output in
// both cases: empty lists for a deletion, the new documents' own postings for an addition.
// in_place is optional and is used if it is the very buffer old_docs points to; its old contents
// are then overwritten. The vocabulary may have grown since old_offsets was made, but must not
// have shrunk.
Postings edited_postings(const std::vector<std::uint64_t>& old_offsets, const DocId* old_docs, const DocumentEdit& edit,
                         std::size_t vocabulary_size, Postings& added, std::shared_ptr<std::vector<DocId>> in_place) {
    Postings postings;
    postings.offsets.assign(vocabulary_size + 1, 0);
    const std::size_t old_terms = old_offsets.empty() ? 0 : old_offsets.size() - 1;
    if (edit.removed != nullptr) {
        const DocId* new_id = edit.new_id.data();
        const std::size_t old_entries = old_terms == 0 ? 0 : old_offsets.back();
        // Compacting in place writes each entry at or before the one it reads.
        if (in_place && (in_place->data() != old_docs || in_place->size() != old_entries)) in_place.reset();
        // Moving the pointer leaves the vector where it is, so old_docs still reads from it below.
        std::shared_ptr<std::vector<DocId>> edited =
            in_place ? std::move(in_place) : std::make_shared<std::vector<DocId>>(old_entries);
        std::vector<DocId>& docs = *edited;
        std::size_t out = 0;
        for (std::size_t term = 0; term < old_terms; ++term) {
            for (std::size_t e = old_offsets[term]; e < old_offsets[term + 1]; ++e) {
                // Written unconditionally, kept by advancing: no branch on the flags.
                const DocId now = new_id[old_docs[e]];
                // For documents 0, 1, 2 with 1 removed, slot 0 gets 0, slot 1 gets the removal
                // mark, and then 1 overwrites that mark. The write position does not pass the read
                // position, so the write stays in bounds.
                docs[out] = now;
                out += now != DocumentEdit::kRemovedDoc;
            }
            postings.offsets[term + 1] = out;
        }
        docs.resize(out);
        // Terms newer than the old offsets get empty ranges at the end.
        for (std::size_t term = old_terms; term < vocabulary_size; ++term) postings.offsets[term + 1] = out;
        // Not shrunk: that would copy every posting to give back the removed ones' few bytes.
        postings.docs = std::move(edited);
        added = Postings{std::vector<std::uint64_t>(vocabulary_size + 1, 0), std::make_shared<std::vector<DocId>>()};
        return postings;
    }
    if (edit.old_doc_count + edit.added->doc_count() > 0xFFFFFFFFull) throw std::length_error("Too many documents.");
    added = build_postings(*edit.added, edit.added->doc_count(), vocabulary_size);
    // The old and the added postings of a term share one range: 5 old and 2 added make it 7 long.
    for (std::size_t term = 0; term < vocabulary_size; ++term) {
        const std::size_t old_count = term < old_terms ? old_offsets[term + 1] - old_offsets[term] : 0;
        postings.offsets[term + 1] = postings.offsets[term] + old_count + (added.offsets[term + 1] - added.offsets[term]);
    }
    // Added documents are numbered from 0 in their own store; after 100 old ones, number 3 becomes
    // 103. added keeps its own numbering, the shifted copy goes into the merged lists.
    std::vector<DocId> shifted(added.docs->size());
    const auto first = static_cast<DocId>(edit.old_doc_count);
    for (std::size_t e = 0; e < shifted.size(); ++e) shifted[e] = (*added.docs)[e] + first;
    if (in_place && in_place->data() == old_docs &&
        edit_parallel_in_place(*in_place, old_offsets, old_docs, edit, postings, added, shifted.data())) {
        postings.docs = std::move(in_place);
        return postings;
    }
    // Reached without a matching buffer or when the in-place edit returns false; the merged lists
    // then go into a new vector.
    postings.docs = std::make_shared<std::vector<DocId>>(
        edited_parallel(old_offsets, old_docs, old_docs, edit, postings, added, shifted.data()));
    return postings;
}

// Gives the count at the same position as its document in postings.docs. That holds because this
// walk repeats the one of build_postings, so freq and doc_limit must be those the postings were
// built from.
std::vector<double> posting_counts(const FreqStore& freq, const Postings& postings, std::size_t doc_limit) {
    std::vector<double> counts(postings.docs->size());
    std::vector<std::uint64_t> cursor(postings.offsets.begin(), postings.offsets.end() - 1);
    freq.for_each_entry(doc_limit, [&](std::size_t, TermId term, std::uint64_t count) {
        counts[cursor[term]++] = static_cast<double>(count);
    });
    return counts;
}

// As posting_counts, in 16 bits. One count above 65535 empties the result, telling the caller that
// they do not fit; postings without entries give an empty result too.
std::vector<std::uint16_t> posting_small_counts(const FreqStore& freq, const Postings& postings, std::size_t doc_limit) {
    std::vector<std::uint16_t> counts;
    counts.reserve(with_update_room(postings.docs->size()));
    counts.resize(postings.docs->size());
    std::vector<std::uint64_t> cursor(postings.offsets.begin(), postings.offsets.end() - 1);
    bool small = true;
    freq.for_each_entry(doc_limit, [&](std::size_t, TermId term, std::uint64_t count) {
        // The walk goes on after a misfit, storing 70000 as 4464, but those values are dropped
        // below.
        small &= count <= 0xFFFF;
        counts[cursor[term]++] = static_cast<std::uint16_t>(count);
    });
    if (!small) return {};
    return counts;
}

std::vector<DocId> rank_postings(const FreqStore& freq, const Postings& postings, const DocId* doc_of_rank,
                                 std::size_t doc_count) {
    std::vector<DocId> ranks(postings.offsets.back());
    std::vector<std::uint64_t> cursor(postings.offsets.begin(), postings.offsets.end() - 1);
    const std::uint64_t* const doc_offsets = freq.doc_offsets().data();
    const std::uint8_t* const encoded = freq.encoded().data();
    // Documents come in rank order, nearly at random: their offsets and
    // bytes are fetched a few documents ahead, so the misses overlap.
    constexpr std::size_t kOffsetsAhead = 16;
    constexpr std::size_t kBytesAhead = 8;
    for (std::size_t rank = 0; rank < doc_count; ++rank) {
#if defined(__GNUC__)
        if (rank + kOffsetsAhead < doc_count) __builtin_prefetch(doc_offsets + doc_of_rank[rank + kOffsetsAhead]);
        if (rank + kBytesAhead < doc_count) __builtin_prefetch(encoded + doc_offsets[doc_of_rank[rank + kBytesAhead]]);
#endif
        freq.for_each_in(doc_of_rank[rank], [&](TermId term, std::uint64_t) {
            ranks[cursor[term]++] = static_cast<DocId>(rank);
        });
    }
    return ranks;
}

}  // namespace rankvane
