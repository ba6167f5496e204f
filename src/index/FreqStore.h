#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "index/Vocabulary.h"

namespace rankvane {

// Per-document term counts, all documents in one contiguous store: each
// entry is its term id, then its count, both as LEB128 varints (seven bits
// a byte). Term ids follow first occurrence in the corpus, so the frequent
// terms, which make most entries, take one or two bytes, and a count almost
// always one: about half of the 5 bytes of a 4-byte id and a count byte. The
// entries keep each document's own order.
class FreqStore {
public:
    std::size_t doc_count() const { return doc_offsets_.size() - 1; }
    std::size_t entry_count() const { return entry_count_; }

    // Calls visit(term, count) for each entry of `doc`, in order.
    template <class Visit>
    void for_each_in(std::size_t doc, Visit visit) const {
        const std::uint8_t* at = encoded_.data() + doc_offsets_[doc];
        const std::uint8_t* const end = encoded_.data() + doc_offsets_[doc + 1];
        while (at != end) {
            // Most entries are a one- or two-byte id and a one-byte count.
            if (((at[0] | at[1]) & 0x80) == 0) {
                visit(static_cast<TermId>(at[0]), static_cast<std::uint64_t>(at[1]));
                at += 2;
                continue;
            }
            if (((at[1] | at[2]) & 0x80) == 0) {
                visit(static_cast<TermId>((at[0] & 0x7F) | (static_cast<TermId>(at[1]) << 7)),
                      static_cast<std::uint64_t>(at[2]));
                at += 3;
                continue;
            }
            const auto term = static_cast<TermId>(read_varint(at));
            visit(term, read_varint(at));
        }
    }
    // Calls visit(doc, term, count) for each entry of the first `doc_limit`
    // documents, in order.
    template <class Visit>
    void for_each_entry(std::size_t doc_limit, Visit visit) const {
        for (std::size_t doc = 0; doc < doc_limit; ++doc)
            for_each_in(doc, [&](TermId term, std::uint64_t count) { visit(doc, term, count); });
    }

    // A term id's varint takes at most 5 bytes, a count's 10.
    static constexpr std::size_t kMaxEntryBytes = 15;
    // Writes the entry's bytes at `out`; returns how many.
    static std::size_t encode_entry(std::uint8_t* out, TermId term, std::uint64_t count) {
        std::size_t length = 0;
        while (term >= 0x80) {
            out[length++] = static_cast<std::uint8_t>(term | 0x80);
            term >>= 7;
        }
        out[length++] = static_cast<std::uint8_t>(term);
        while (count >= 0x80) {
            out[length++] = static_cast<std::uint8_t>(count | 0x80);
            count >>= 7;
        }
        out[length++] = static_cast<std::uint8_t>(count);
        return length;
    }

    // Appends one entry of the document being built; close it with end_document.
    void add_entry(TermId term, std::uint64_t count);
    void end_document() { doc_offsets_.push_back(encoded_.size()); }
    // Appends a whole document of `entries` entries, encoded by encode_entry
    // into `bytes`: one copy per document rather than one per entry.
    void add_document(const std::uint8_t* bytes, std::size_t length, std::size_t entries) {
        encoded_.insert(encoded_.end(), bytes, bytes + length);
        entry_count_ += entries;
        end_document();
    }
    void clear();
    void reserve(std::size_t docs, std::size_t entries);
    // Gives back the slack of growth beyond the room the next updates use.
    void shrink_to_update_room();
    // The same counts with every term id t replaced by new_ids[t].
    FreqStore remapped(const std::vector<TermId>& new_ids) const;
    // The documents of this store then those of `other`, whose term ids
    // must already be this store's.
    FreqStore appended(const FreqStore& other) const;
    // The documents whose `removed` flag is 0, in order.
    FreqStore kept(const std::vector<std::uint8_t>& removed) const;
    // appended and kept in place: an update edits the model's own store
    // without copying the documents it keeps (the copying forms apply these
    // to a copy).
    void append(const FreqStore& other);
    void keep(const std::vector<std::uint8_t>& removed);
    std::size_t memory_bytes() const;

    // The arrays as held: each document's byte range, and the bytes.
    const std::vector<std::uint64_t>& doc_offsets() const { return doc_offsets_; }
    const std::vector<std::uint8_t>& encoded() const { return encoded_; }
    // A store of such arrays, after checking them: offsets from 0 that never
    // decrease and end at the bytes' end, every entry whole inside its
    // document, in the shortest encoding, and every term id below
    // `vocabulary_size`. Throws std::invalid_argument naming the first fault
    // otherwise.
    static FreqStore from_encoded(std::vector<std::uint64_t> doc_offsets, std::vector<std::uint8_t> encoded,
                                  std::size_t vocabulary_size);

private:
    static std::uint64_t read_varint(const std::uint8_t*& at) {
        std::uint64_t value = *at & 0x7F;
        for (unsigned shift = 7; *at++ & 0x80; shift += 7) value |= static_cast<std::uint64_t>(*at & 0x7F) << shift;
        return value;
    }

    std::vector<std::uint64_t> doc_offsets_{0};
    std::vector<std::uint8_t> encoded_;
    std::size_t entry_count_ = 0;
};

// Documents containing each term, ascending: the transpose of a FreqStore.
struct Postings {
    std::vector<std::uint64_t> offsets;  // per term id, plus one
    std::shared_ptr<std::vector<DocId>> docs;

    std::size_t begin(TermId id) const { return id + 1 < offsets.size() ? offsets[id] : 0; }
    std::size_t end(TermId id) const { return id + 1 < offsets.size() ? offsets[id + 1] : 0; }
};

// One counting-sort pass over the first doc_limit documents.
Postings build_postings(const FreqStore& freq, std::size_t doc_limit, std::size_t vocabulary_size);
// The same, with each term's number of entries among those documents known
// beforehand (`list_offsets`: their running sums from 0, one per term of
// the vocabulary plus one), which skips the pass that counts them. Offsets
// that turn out not to be those counts are counted after all.
Postings build_postings(const FreqStore& freq, std::size_t doc_limit, std::size_t vocabulary_size,
                        std::vector<std::uint64_t> list_offsets);

// What an update did to a store of `old_doc_count` documents: appended the
// documents of `added` (term ids of the store's, document ids from
// old_doc_count on), or removed the documents `removed` flags. Postings and
// the arrays parallel to them are edited from it rather than transposed again.
struct DocumentEdit {
    // No document has this id: a store holds fewer than 2^32 documents.
    static constexpr DocId kRemovedDoc = 0xFFFFFFFFu;

    std::uint64_t old_doc_count = 0;
    const FreqStore* added = nullptr;
    const std::vector<std::uint8_t>* removed = nullptr;
    // With `removed`: each old document's id afterwards, kRemovedDoc for a
    // removed one, so one lookup both filters and renumbers.
    std::vector<DocId> new_id;

    DocumentEdit(std::uint64_t doc_count, const FreqStore& appended) : old_doc_count(doc_count), added(&appended) {}
    DocumentEdit(std::uint64_t doc_count, const std::vector<std::uint8_t>& flags);
};

// The postings of the documents after `edit`, from `old_offsets` and
// `old_docs`, the postings before it: equal to build_postings over the edited
// store. Additions go at the end of each term's list (their ids are the
// highest); removals drop out and later documents shift down, in one pass.
// `added` receives the postings of the added documents alone (ids from 0),
// which the parallel arrays read. A removal with `in_place`, the vector
// behind old_docs held by nothing else, compacts it rather than allocating.
Postings edited_postings(const std::vector<std::uint64_t>& old_offsets, const DocId* old_docs, const DocumentEdit& edit,
                         std::size_t vocabulary_size, Postings& added,
                         std::shared_ptr<std::vector<DocId>> in_place = nullptr);

// The room an array of postings gets beyond its entries, so that the
// additions of the next updates fit in place rather than in a copy.
inline std::size_t with_update_room(std::size_t entries) { return entries + entries / 32; }

// An array parallel to the postings (`old_values` to the old ones), edited as
// edited_postings edits them: removed documents' entries drop out, and each
// term's list gains `added_values` (parallel to the added postings) at its end.
template <class T>
std::vector<T> edited_parallel(const std::vector<std::uint64_t>& old_offsets, const DocId* old_docs, const T* old_values,
                               const DocumentEdit& edit, const Postings& postings, const Postings& added,
                               const T* added_values) {
    std::vector<T> values;
    values.reserve(with_update_room(postings.offsets.back()));
    values.resize(postings.offsets.back());
    if (edit.removed != nullptr) {
        const DocId* new_id = edit.new_id.data();
        std::size_t out = 0;
        const std::size_t entries = old_offsets.empty() ? 0 : old_offsets.back();
        for (std::size_t e = 0; e < entries; ++e)
            if (new_id[old_docs[e]] != DocumentEdit::kRemovedDoc) values[out++] = old_values[e];
        return values;
    }
    const std::size_t terms = postings.offsets.size() - 1;
    for (std::size_t term = 0; term < terms; ++term) {
        const std::size_t old_begin = term + 1 < old_offsets.size() ? old_offsets[term] : 0;
        const std::size_t old_end = term + 1 < old_offsets.size() ? old_offsets[term + 1] : 0;
        T* at = values.data() + postings.offsets[term];
        at = std::copy(old_values + old_begin, old_values + old_end, at);
        std::copy(added_values + added.begin(static_cast<TermId>(term)), added_values + added.end(static_cast<TermId>(term)), at);
    }
    return values;
}

// edited_parallel within `values`, the array behind old_values, which
// nothing else may hold: removals compact it; additions spread it out from
// its end, each term's entries moving to their place at or after the old one
// before anything is written over them. False, and `values` untouched, when
// its capacity has no room for the additions.
template <class T>
bool edit_parallel_in_place(std::vector<T>& values, const std::vector<std::uint64_t>& old_offsets,
                            const DocId* old_docs, const DocumentEdit& edit, const Postings& postings,
                            const Postings& added, const T* added_values) {
    const std::size_t old_entries = old_offsets.empty() ? 0 : old_offsets.back();
    if (values.size() != old_entries) return false;
    if (edit.removed != nullptr) {
        const DocId* new_id = edit.new_id.data();
        std::size_t out = 0;
        for (std::size_t e = 0; e < old_entries; ++e)
            if (new_id[old_docs[e]] != DocumentEdit::kRemovedDoc) values[out++] = values[e];
        values.resize(out);
        return true;
    }
    const std::size_t total = postings.offsets.back();
    if (values.capacity() < total) return false;
    values.resize(total);
    T* const data = values.data();
    for (std::size_t term = postings.offsets.size() - 1; term-- > 0;) {
        const std::size_t old_begin = term + 1 < old_offsets.size() ? old_offsets[term] : 0;
        const std::size_t old_end = term + 1 < old_offsets.size() ? old_offsets[term + 1] : 0;
        T* const old_part_end = data + postings.offsets[term] + (old_end - old_begin);
        const auto id = static_cast<TermId>(term);
        std::copy(added_values + added.begin(id), added_values + added.end(id), old_part_end);
        std::copy_backward(data + old_begin, data + old_end, old_part_end);
    }
    return true;
}

// Each posting's count, parallel to postings.docs, as a double since it
// enters the weight formulas where a presence would.
std::vector<double> posting_counts(const FreqStore& freq, const Postings& postings, std::size_t doc_limit);

// Each posting's count in two bytes, for counts that all fit there; empty
// when one does not.
std::vector<std::uint16_t> posting_small_counts(const FreqStore& freq, const Postings& postings, std::size_t doc_limit);

// The postings of `postings` again, each term's list holding the ranks of its
// documents in `doc_of_rank` order, ascending (same offsets).
std::vector<DocId> rank_postings(const FreqStore& freq, const Postings& postings, const DocId* doc_of_rank,
                                 std::size_t doc_count);

}  // namespace rankvane
