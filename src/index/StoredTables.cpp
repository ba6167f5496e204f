/*
 * Writes a vocabulary, per-document counts and weight tables to an index file as named flat
 * arrays, and rebuilds them from such a file. Variable-length parts are laid end to end beside an
 * offsets array, and objects that several columns or stores share are written once and referred to
 * by number. Reading runs the other way: sizes and offsets are checked before they are used to
 * index, then the shared objects are rebuilt, then the columns that name them. A fault ends the
 * load with std::invalid_argument naming the array or item. Each array's name, order and meaning
 * must stay the same in a write function and its read function.
 */
#include "index/StoredTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace rankvane {

namespace {

// Marks an absent reference wherever a 32-bit number names a store, document list, packed list or
// rank index. read_rank_index also uses it for a document that has no rank yet.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// A store whose weights are not computed by a formula.
constexpr std::uint8_t kNoFormula = 0xFF;
// A formula is stored as its position here, so bm25 is written as 1. Reordering or removing an
// entry would make existing files load with another formula; a new kind belongs at the end.
constexpr CountFormula::Kind kFormulas[] = {CountFormula::Kind::tfidf, CountFormula::Kind::bm25,
                                            CountFormula::Kind::bm25plus, CountFormula::Kind::bm25l};

// Searches the table for the kind. The loop has no other stop, so each kind a store can compute
// with must be listed in kFormulas.
std::uint8_t formula_number(CountFormula::Kind kind) {
    std::uint8_t number = 0;
    while (kFormulas[number] != kind) ++number;
    return number;
}
// A packed block's header as stored: first, last, payload, shape.
constexpr std::size_t kBlockWords = 4;
// write_weight_table copies headers into 32-bit words with memcpy, and read_packed_lists reads
// them back through a cast pointer. Padding or a stricter alignment in Block would break both, so
// the build stops here instead.
static_assert(sizeof(PackedPostings::Block) == kBlockWords * sizeof(std::uint32_t) &&
                  alignof(PackedPostings::Block) == alignof(std::uint32_t),
              "a block header is read from a file's words as it is");
// Document ids are 32-bit: no column can be longer than that many documents.
constexpr std::uint64_t kMaxColumnLength = std::uint64_t(1) << 32;

// Being noreturn, it lets a function such as read_freq end in a failing catch block without a
// return value. Callers also rely on nothing after a failed check being run.
[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("Index file: " + what); }

// Names one element for a message: array "w.terms" at index 3 gives 'w.terms'[3].
std::string where(const std::string& name, std::size_t index) { return "'" + name + "'[" + std::to_string(index) + "]"; }

// Demands an exact length. It runs before the loops that index parallel arrays by a common
// position, so those loops need no bounds checks of their own.
void check_size(std::size_t size, std::size_t expected, const std::string& name) {
    if (size != expected)
        fail("array '" + name + "' holds " + std::to_string(size) + " values, expected " + std::to_string(expected) +
             ".");
}

// The largest of `count` values (0 for none), in four independent chains:
// loads check arrays of millions of entries, and only a faulty one is walked
// again to name its first fault.
template <class T>
T largest_of(const T* values, std::size_t count) {
    // The chains start at zero, which gives the result for an empty array and is right for the
    // unsigned ids this is called with; negative values would be reported as 0.
    T a = 0, b = 0, c = 0, d = 0;
    std::size_t i = 0;
    // With 10 values this loop takes indexes 0 to 7 in two rounds and leaves 8 and 9 to the loop
    // below.
    for (; i + 4 <= count; i += 4) {
        a = std::max(a, values[i]);
        b = std::max(b, values[i + 1]);
        c = std::max(c, values[i + 2]);
        d = std::max(d, values[i + 3]);
    }
    for (; i < count; ++i) a = std::max(a, values[i]);
    return std::max(std::max(a, b), std::max(c, d));
}

void check_terms(const std::vector<TermId>& terms, std::size_t vocabulary_size, const std::string& name) {
    // If the largest id lies below the vocabulary size, so do the others. The slower loop is
    // reached when at least one id is too large, and it stops at the first of them.
    if (terms.empty() || largest_of(terms.data(), terms.size()) < vocabulary_size) return;
    for (std::size_t i = 0; i < terms.size(); ++i)
        if (terms[i] >= vocabulary_size)
            fail(where(name, i) + " is term id " + std::to_string(terms[i]) + ", but the vocabulary holds " +
                 std::to_string(vocabulary_size) + " terms.");
}

// Strictly ascending within [begin, end), every value below `limit`.
template <class Values>
void check_ascending_below(const Values& values, std::size_t begin, std::size_t end, std::uint64_t limit,
                           const std::string& name, const char* what) {
    // An empty range passes, and values[end - 1] below would have no element to read.
    if (begin >= end) return;
    // A single comparison per value on the common path: strictly ascending
    // values all stay below the limit if the last one does. Only a faulty
    // list is walked again, to name its first fault.
    bool ascending = true;
    // The results are gathered with &= rather than by leaving at the first fault, so the loop has
    // no early exit that depends on the data.
    for (std::size_t i = begin + 1; i < end; ++i) ascending &= values[i] > values[i - 1];
    // Both conditions are needed: with limit 10, the list 3, 7, 9 passes by its last value, while
    // 3, 12, 5 ends below the limit and is caught because it does not ascend.
    if (ascending && values[end - 1] < limit) return;
    // Walks in order and tests the limit before the order, so 3, 12, 5 with limit 10 is reported
    // for the 12 and not for the 5 after it.
    for (std::size_t i = begin; i < end; ++i) {
        if (values[i] >= limit)
            fail(where(name, i) + " is " + what + " " + std::to_string(values[i]) + ", not below " +
                 std::to_string(limit) + ".");
        if (i > begin && values[i] <= values[i - 1])
            fail(where(name, i) + " is not above the value before it (each list must be strictly ascending).");
    }
}

inline std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    // Copying the bytes is the defined way to read a double's bits; a cast pointer would break the
    // aliasing rules.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Tells which weights belong in the ranked part of a rank index. A NaN fails the first comparison,
// infinity fails the second test, and both zeros pass.
inline bool rankable(double weight) { return weight >= 0.0 && std::isfinite(weight); }

// Interns pointers in order of first appearance.
template <class T>
class Numbering {
public:
    // Returns the number already given to this pointer, or the next free one. Identity is the
    // address and not the content: two equal objects at different addresses get two numbers, while
    // one object shared by many columns gets one.
    std::uint32_t number(const T* item) {
        const auto found = index_.find(item);
        if (found != index_.end()) return found->second;
        // Taken before the push below, so an item's number equals its position in items_. The
        // writer depends on that when it lays the items out in this order.
        const auto id = static_cast<std::uint32_t>(items_.size());
        index_.emplace(item, id);
        items_.push_back(item);
        return id;
    }
    // The writer walks this list after the loop that numbers the items has ended, so the list is
    // complete and does not grow during the walk.
    const std::vector<const T*>& items() const { return items_; }

private:
    // The pointers are borrowed. The table being written must keep its objects alive and in place
    // until their contents have been copied.
    std::unordered_map<const T*, std::uint32_t> index_;
    std::vector<const T*> items_;
};

}  // namespace

// Checks that the offsets cut an array of `total` values into `parts` ranges. For five values, {0,
// 3, 3, 5} gives [0, 3), an empty part and [3, 5). After it passes, each offset is at most
// `total`, so part i can be read from offsets[i] to offsets[i + 1] without another check.
void check_offsets(const std::vector<std::uint64_t>& offsets, std::size_t parts, std::size_t total,
                   const std::string& name) {
    // First, because parts + 1 is at least 1: once the size matches, offsets[0] and back() exist.
    check_size(offsets.size(), parts + 1, name);
    if (offsets[0] != 0) fail(where(name, 0) + " is " + std::to_string(offsets[0]) + ", expected 0.");
    for (std::size_t i = 1; i < offsets.size(); ++i)
        if (offsets[i] < offsets[i - 1])
            fail(where(name, i) + " is below the offset before it (offsets must not decrease).");
    // Values left over at the end belong to no part, so an array longer than its last offset is
    // refused as well as a shorter one.
    if (offsets.back() != total)
        fail(where(name, parts) + " is " + std::to_string(offsets.back()) + ", but the array it splits holds " +
             std::to_string(total) + " values.");
}

// ---- vocabulary -----------------------------------------------------------

void write_vocabulary(IndexFileWriter& file, const Vocabulary& vocabulary) {
    // Starts with 0 and gains one end per term, so n terms give n + 1 offsets. The terms "ab" and
    // "c" are stored as offsets 0, 2, 3 and bytes "abc".
    std::vector<std::uint64_t> offsets{0};
    offsets.reserve(vocabulary.size() + 1);
    std::uint64_t total = 0;
    // A first pass over the lengths gives the total, so the byte array is reserved once for the
    // second pass.
    for (std::size_t id = 0; id < vocabulary.size(); ++id) {
        total += vocabulary.term(static_cast<TermId>(id)).size();
        offsets.push_back(total);
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(total);
    // Must visit the ids in the same order as the pass above, or the offsets would cut the bytes
    // in the wrong places. The ids themselves are not stored: a term's position is its id.
    for (std::size_t id = 0; id < vocabulary.size(); ++id) {
        const std::string_view term = vocabulary.term(static_cast<TermId>(id));
        bytes.insert(bytes.end(), term.begin(), term.end());
    }
    file.add_owned("terms.offsets", std::move(offsets));
    file.add_owned("terms.bytes", std::move(bytes));
}

// Rebuilds the ids by interning the terms in stored order, which is why the file has to hold them
// in id order. Term ids in the other tables are checked against the size of a vocabulary.
Vocabulary read_vocabulary(const IndexFileReader& file) {
    const ArrayView<std::uint8_t> bytes = file.array<std::uint8_t>("terms.bytes");
    const std::vector<std::uint64_t> offsets = file.vector<std::uint64_t>("terms.offsets");
    // Has to come before the subtraction below, which would wrap to a huge number for an empty
    // array.
    if (offsets.empty()) fail("array 'terms.offsets' is empty; it holds one offset more than there are terms.");
    const std::size_t size = offsets.size() - 1;
    // Ids run from 0 to size - 1, and kNoTerm must not be one of them.
    if (size >= kNoTerm) fail("the vocabulary holds " + std::to_string(size) + " terms, too many.");
    check_offsets(offsets, size, bytes.size(), "terms.offsets");
    Vocabulary vocabulary;
    vocabulary.reserve(size);
    const char* text = reinterpret_cast<const char*>(bytes.bytes());
    // Equal neighbouring offsets give an empty term, which is accepted like another term as long
    // as it occurs once.
    for (std::size_t id = 0; id < size; ++id) {
        const std::string_view term(text + offsets[id], offsets[id + 1] - offsets[id]);
        // A new term gets the next id, which equals the loop's index. A repeated one returns its
        // earlier id, so one comparison finds duplicates without a separate set.
        if (vocabulary.intern(term) != id) fail("term " + std::to_string(id) + " repeats an earlier term.");
    }
    return vocabulary;
}

// ---- term tables ----------------------------------------------------------

void write_term_values(IndexFileWriter& file, const std::string& name, const TermValues& table) {
    std::vector<TermId> terms;
    std::vector<double> values;
    terms.reserve(table.size());
    values.reserve(table.size());
    // The reader refuses ids that are not strictly ascending, so this relies on for_each visiting
    // the entries in ascending id order.
    table.for_each([&](TermId id, double value) {
        terms.push_back(id);
        values.push_back(value);
    });
    file.add_owned(name + ".terms", std::move(terms));
    file.add_owned(name + ".values", std::move(values));
}

// Term ids are checked against the vocabulary before the table is filled, since an id decides how
// far the table grows.
TermValues read_term_values(const IndexFileReader& file, const std::string& name, std::size_t vocabulary_size) {
    const std::vector<TermId> terms = file.vector<TermId>(name + ".terms");
    const std::vector<double> values = file.vector<double>(name + ".values");
    // Ids and values are paired by position, so both arrays must be equally long before values[i]
    // is read.
    check_size(values.size(), terms.size(), name + ".values");
    check_ascending_below(terms, 0, terms.size(), vocabulary_size, name + ".terms", "term id");
    TermValues table;
    // The largest id first: the table grows once, not once per entry.
    if (!terms.empty()) table.set(terms.back(), values.back());
    // Sets the last entry a second time with the same value, which changes nothing and spares the
    // loop a special case.
    for (std::size_t i = 0; i < terms.size(); ++i) table.set(terms[i], values[i]);
    return table;
}

// ---- per-document counts --------------------------------------------------

void write_freq(IndexFileWriter& file, const std::string& name, const FreqStore& freq) {
    // The store's encoded form is written as it stands, without building new arrays here.
    // read_freq hands the same two arrays to FreqStore::from_encoded.
    file.add_view(name + ".doc_bytes", freq.doc_offsets());
    file.add_view(name + ".entries", freq.encoded());
}

namespace {

// Version 1 held each entry's term id in 4 bytes and its count in one, with
// counts of 255 and more listed apart: read and checked as such, then
// encoded as the store holds them.
FreqStore read_freq_version_1(const IndexFileReader& file, const std::string& name, std::size_t vocabulary_size) {
    // In this version doc_offsets counts entries, whereas the later doc_bytes array holds the
    // store's own offsets into its encoded entries, so the two cannot be exchanged.
    const std::vector<std::uint64_t> doc_offsets = file.vector<std::uint64_t>(name + ".doc_offsets");
    const std::vector<TermId> terms = file.vector<TermId>(name + ".terms");
    const std::vector<std::uint8_t> counts = file.vector<std::uint8_t>(name + ".counts");
    const std::vector<std::uint64_t> wide_entries = file.vector<std::uint64_t>(name + ".wide_entries");
    const std::vector<std::uint64_t> wide_counts = file.vector<std::uint64_t>(name + ".wide_counts");
    if (doc_offsets.empty()) fail("array '" + name + ".doc_offsets' is empty; it holds one offset more than documents.");
    check_offsets(doc_offsets, doc_offsets.size() - 1, terms.size(), name + ".doc_offsets");
    check_size(counts.size(), terms.size(), name + ".counts");
    check_terms(terms, vocabulary_size, name + ".terms");
    check_size(wide_counts.size(), wide_entries.size(), name + ".wide_counts");
    // This value in the counts array is a marker and not a count: even a count of exactly 255 has
    // its real value in wide_counts.
    constexpr std::uint8_t kWideCount = 0xFF;
    // The markers are counted first. As the list below must name that many marked entries, each
    // after the one before it, it then names exactly the marked ones and skips none.
    std::size_t marked = 0;
    for (const std::uint8_t count : counts) marked += count == kWideCount;
    if (marked != wide_entries.size())
        fail("'" + name + ".counts' marks " + std::to_string(marked) + " wide counts, but '" + name +
             ".wide_entries' lists " + std::to_string(wide_entries.size()) + ".");
    for (std::size_t i = 0; i < wide_entries.size(); ++i) {
        const std::uint64_t entry = wide_entries[i];
        // The tests run left to right, so counts[entry] is read once the entry is known to be in
        // range. For counts {2, 255, 1, 255} the one list accepted is {1, 3}.
        if (entry >= counts.size() || counts[entry] != kWideCount || (i > 0 && entry <= wide_entries[i - 1]))
            fail(where(name + ".wide_entries", i) + " is not a marked entry after the one before it.");
    }
    FreqStore store;
    store.reserve(doc_offsets.size() - 1, terms.size());
    // Moves on by one at each marker. Because the entries are visited in ascending order and the
    // list was checked against the markers, each marker meets its own count: with wide counts
    // {300, 255}, entry 1 gets 300 and entry 3 gets 255.
    std::size_t wide = 0;
    for (std::size_t doc = 0; doc + 1 < doc_offsets.size(); ++doc) {
        for (std::uint64_t e = doc_offsets[doc]; e < doc_offsets[doc + 1]; ++e)
            store.add_entry(terms[e], counts[e] == kWideCount ? wide_counts[wide++] : counts[e]);
        // Called for documents without entries too; otherwise the documents after an empty one
        // would move up by one number.
        store.end_document();
    }
    store.shrink_to_update_room();
    return store;
}

}  // namespace

// Picks the layout by the file's version, because the two forms store their arrays under different
// names.
FreqStore read_freq(const IndexFileReader& file, const std::string& name, std::size_t vocabulary_size) {
    if (file.version() < 2) return read_freq_version_1(file, name, vocabulary_size);
    std::vector<std::uint64_t> doc_bytes = file.vector<std::uint64_t>(name + ".doc_bytes");
    std::vector<std::uint8_t> entries = file.vector<std::uint8_t>(name + ".entries");
    // from_encoded does the checking and does not know the array names, so its
    // std::invalid_argument is caught and thrown again with them. Other exceptions, such as a
    // failed allocation, pass through unchanged.
    try {
        return FreqStore::from_encoded(std::move(doc_bytes), std::move(entries), vocabulary_size);
    } catch (const std::invalid_argument& fault) {
        fail("arrays '" + name + ".doc_bytes' and '" + name + ".entries': " + fault.what());
    }
}

// ---- weight tables --------------------------------------------------------

void write_weight_table(IndexFileWriter& file, const std::string& name, const WeightTable& table) {
    // The table is written in layers, each found while the one before is walked: columns number
    // the rules and stores, and stores number their document lists, packed lists and rank indexes.
    // The loops below must keep that order, since a list of items is complete once the layer above
    // has been walked.
    Numbering<AbsentRule> rules;
    Numbering<ListedStore> stores;
    Numbering<SharedArray<DocId>> doc_lists;
    Numbering<RankIndex> rank_indexes;

    std::vector<TermId> terms;
    std::vector<std::uint64_t> lengths, listed_begin, listed_end;
    std::vector<std::uint32_t> absent, listed;
    std::vector<double> listed_max, listed_min;
    std::vector<std::uint8_t> listed_has_nan;
    Numbering<PackedPostings> packed_lists;
    // One row per column, spread over parallel arrays: each push here must happen once for every
    // column, or the arrays lose step and the reader refuses them.
    table.for_each([&](TermId id, const WeightColumn& column) {
        terms.push_back(id);
        listed_max.push_back(column.listed_max);
        listed_min.push_back(column.listed_min);
        listed_has_nan.push_back(column.listed_has_nan ? 1 : 0);
        lengths.push_back(column.length);
        // Every column needs an absent rule. The number is taken without a null test, the rule is
        // dereferenced further down, and the reader has no marker for a missing one.
        absent.push_back(rules.number(column.absent.get()));
        listed.push_back(column.listed ? stores.number(column.listed.get()) : kNone);
        // A column without a listed store is written with the range 0 to 0, the one range the
        // reader accepts beside kNone.
        listed_begin.push_back(column.listed ? column.listed_begin : 0);
        listed_end.push_back(column.listed ? column.listed_end : 0);
    });

    std::vector<double> fills, exception_values;
    std::vector<std::uint64_t> exception_offsets{0};
    std::vector<DocId> exception_docs;
    for (const AbsentRule* rule : rules.items()) {
        fills.push_back(rule->fill);
        exception_docs.insert(exception_docs.end(), rule->exception_docs.begin(), rule->exception_docs.end());
        exception_values.insert(exception_values.end(), rule->exception_values.begin(), rule->exception_values.end());
        // Pushed after each rule's documents, so rule r owns [offsets[r], offsets[r + 1]). The
        // exception values share these offsets, as each document has one value.
        exception_offsets.push_back(exception_docs.size());
    }

    std::vector<std::uint32_t> store_docs, store_rank_index, store_packed;
    std::vector<std::uint64_t> weight_offsets{0}, by_doc_offsets{0}, counts_offsets{0}, doc_values_offsets{0};
    std::vector<double> weights, weight_by_doc, doc_values, formula_parameters;
    std::vector<std::uint16_t> counts;
    std::vector<std::uint8_t> formulas;
    for (const ListedStore* store : stores.items()) {
        // A store names either a document list or packed lists, and the other field holds kNone.
        // The reader refuses a store that names both or neither.
        store_docs.push_back(store->packed ? kNone : doc_lists.number(store->docs.get()));
        store_packed.push_back(store->packed ? packed_lists.number(store->packed.get()) : kNone);
        // Arrays a store does not use are empty and add nothing, but their offset is pushed all
        // the same, so store s is found at position s in each offsets array.
        weights.insert(weights.end(), store->weights.begin(), store->weights.end());
        weight_offsets.push_back(weights.size());
        counts.insert(counts.end(), store->counts.begin(), store->counts.end());
        counts_offsets.push_back(counts.size());
        doc_values.insert(doc_values.end(), store->doc_values.begin(), store->doc_values.end());
        doc_values_offsets.push_back(doc_values.size());
        formulas.push_back(store->computes_weights() ? formula_number(store->formula.kind) : kNoFormula);
        // Two parameters for every store, including those without a formula, so the reader finds
        // those of store s at 2 * s and 2 * s + 1.
        formula_parameters.push_back(store->formula.k);
        formula_parameters.push_back(store->formula.delta);
        weight_by_doc.insert(weight_by_doc.end(), store->weight_by_doc.begin(), store->weight_by_doc.end());
        by_doc_offsets.push_back(weight_by_doc.size());
        // A rank index is numbered like the other shared objects, though the reader accepts each
        // one for a single store.
        store_rank_index.push_back(store->rank_index ? rank_indexes.number(store->rank_index.get()) : kNone);
    }

    std::vector<std::uint64_t> docs_offsets{0};
    std::vector<DocId> docs;
    // Each document list is laid out once however many stores hold it, and the stores point to it
    // by number, so the sharing is still there after a load.
    for (const SharedArray<DocId>* list : doc_lists.items()) {
        docs.insert(docs.end(), list->begin(), list->end());
        docs_offsets.push_back(docs.size());
    }

    // Packed lists as they are in memory, less the spare words each holds:
    // one run of spare words after the last, so that a mapped file decodes
    // in place.
    std::vector<std::uint64_t> packed_lists_offsets{0}, packed_list_offsets, packed_blocks_offsets{0},
        packed_payload_offsets{0};
    // Both go to the file as 32-bit words: block headers as four words each, and payload words as
    // they are packed.
    std::vector<std::uint32_t> packed_blocks, packed_payload;
    for (const PackedPostings* packed : packed_lists.items()) {
        // These are offsets stored as data: each PackedPostings brings its own list offsets, and
        // packed_lists_offsets tells where one set ends and the next begins.
        packed_list_offsets.insert(packed_list_offsets.end(), packed->offsets().begin(), packed->offsets().end());
        packed_lists_offsets.push_back(packed_list_offsets.size());
        const std::size_t block_words = packed_blocks.size();
        packed_blocks.resize(block_words + packed->block_count() * kBlockWords);
        // With no blocks there is nothing to copy, and data() may be null, which memcpy does not
        // allow even for zero bytes.
        if (packed->block_count() > 0)
            std::memcpy(packed_blocks.data() + block_words, packed->blocks().data(),
                        packed->block_count() * sizeof(PackedPostings::Block));
        // Counted in headers and not in words: after two blocks, which take eight words, the
        // offset is 2.
        packed_blocks_offsets.push_back(packed_blocks.size() / kBlockWords);
        // Stops at payload_words(), which leaves out the spare words at the end of the list's own
        // array. The offset pushed next therefore counts packed words alone.
        packed_payload.insert(packed_payload.end(), packed->payload().begin(),
                              packed->payload().begin() + packed->payload_words());
        packed_payload_offsets.push_back(packed_payload.size());
    }
    // Adds one run of zero words at the very end, and none when there are no packed lists.
    // read_packed_lists expects the same two cases, and the offsets do not count these words.
    if (!packed_lists.items().empty()) packed_payload.resize(packed_payload.size() + PackedPostings::spare_words(), 0);

    std::vector<std::uint64_t> rank_offsets{0}, ranks_offsets{0}, unranked_offsets{0}, ranked_counts;
    std::vector<DocId> doc_of_rank, ranks, unranked;
    std::vector<double> weight_of_rank;
    // Documents and weights by rank share one offsets array, because both have one value per
    // document. The ranks go by store entry and the unranked documents vary in number, so each of
    // those has its own.
    for (const RankIndex* index : rank_indexes.items()) {
        doc_of_rank.insert(doc_of_rank.end(), index->doc_of_rank.begin(), index->doc_of_rank.end());
        weight_of_rank.insert(weight_of_rank.end(), index->weight_of_rank.begin(), index->weight_of_rank.end());
        rank_offsets.push_back(doc_of_rank.size());
        ranks.insert(ranks.end(), index->ranks.begin(), index->ranks.end());
        ranks_offsets.push_back(ranks.size());
        unranked.insert(unranked.end(), index->unranked_docs.begin(), index->unranked_docs.end());
        unranked_offsets.push_back(unranked.size());
        ranked_counts.push_back(index->ranked_count);
    }

    // The names below are part of the file format. read_weight_table and its helpers look the
    // arrays up by these strings, so a renamed one would no longer be found in files already
    // written.
    const std::string prefix = name + ".";
    file.add_owned(prefix + "terms", std::move(terms));
    file.add_owned(prefix + "lengths", std::move(lengths));
    file.add_owned(prefix + "absent", std::move(absent));
    file.add_owned(prefix + "listed", std::move(listed));
    file.add_owned(prefix + "listed_begin", std::move(listed_begin));
    file.add_owned(prefix + "listed_end", std::move(listed_end));
    file.add_owned(prefix + "listed_max", std::move(listed_max));
    file.add_owned(prefix + "listed_min", std::move(listed_min));
    file.add_owned(prefix + "listed_has_nan", std::move(listed_has_nan));
    file.add_owned(prefix + "absent.fill", std::move(fills));
    file.add_owned(prefix + "absent.offsets", std::move(exception_offsets));
    file.add_owned(prefix + "absent.docs", std::move(exception_docs));
    file.add_owned(prefix + "absent.values", std::move(exception_values));
    file.add_owned(prefix + "store.docs", std::move(store_docs));
    file.add_owned(prefix + "store.weights_offsets", std::move(weight_offsets));
    file.add_owned(prefix + "store.weights", std::move(weights));
    file.add_owned(prefix + "store.weight_by_doc_offsets", std::move(by_doc_offsets));
    file.add_owned(prefix + "store.weight_by_doc", std::move(weight_by_doc));
    file.add_owned(prefix + "store.formula", std::move(formulas));
    file.add_owned(prefix + "store.formula_parameters", std::move(formula_parameters));
    file.add_owned(prefix + "store.counts_offsets", std::move(counts_offsets));
    file.add_owned(prefix + "store.counts", std::move(counts));
    file.add_owned(prefix + "store.doc_values_offsets", std::move(doc_values_offsets));
    file.add_owned(prefix + "store.doc_values", std::move(doc_values));
    file.add_owned(prefix + "store.rank_index", std::move(store_rank_index));
    // Read for files of version 3 on, as are the packed arrays after it. For older files the
    // reader fills in kNone for every store instead.
    file.add_owned(prefix + "store.packed", std::move(store_packed));
    file.add_owned(prefix + "packed.lists_offsets", std::move(packed_lists_offsets));
    file.add_owned(prefix + "packed.lists", std::move(packed_list_offsets));
    file.add_owned(prefix + "packed.blocks_offsets", std::move(packed_blocks_offsets));
    file.add_owned(prefix + "packed.blocks", std::move(packed_blocks));
    file.add_owned(prefix + "packed.payload_offsets", std::move(packed_payload_offsets));
    file.add_owned(prefix + "packed.payload", std::move(packed_payload));
    file.add_owned(prefix + "docs.offsets", std::move(docs_offsets));
    file.add_owned(prefix + "docs", std::move(docs));
    file.add_owned(prefix + "rank.offsets", std::move(rank_offsets));
    file.add_owned(prefix + "rank.doc_of_rank", std::move(doc_of_rank));
    file.add_owned(prefix + "rank.weight_of_rank", std::move(weight_of_rank));
    file.add_owned(prefix + "rank.ranked_count", std::move(ranked_counts));
    file.add_owned(prefix + "rank.ranks_offsets", std::move(ranks_offsets));
    file.add_owned(prefix + "rank.ranks", std::move(ranks));
    file.add_owned(prefix + "rank.unranked_offsets", std::move(unranked_offsets));
    file.add_owned(prefix + "rank.unranked_docs", std::move(unranked));
}

namespace {

// A slice [offsets[i], offsets[i + 1]) of `values`: a vector of its own, or
// a view sharing a shared array's owner.
template <class T>
std::vector<T> slice(const std::vector<T>& values, const std::vector<std::uint64_t>& offsets, std::size_t i) {
    // Needs offsets that passed check_offsets for this array: nothing is checked here, and a range
    // outside the vector would be undefined behaviour.
    return std::vector<T>(values.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                          values.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1]));
}
// Copies no elements: the part holds a pointer into the array and a share in its owner, so a small
// slice keeps the whole underlying array or mapping alive.
template <class T>
SharedArray<T> slice(const SharedArray<T>& values, const std::vector<std::uint64_t>& offsets, std::size_t i) {
    return values.slice(static_cast<std::size_t>(offsets[i]), static_cast<std::size_t>(offsets[i + 1]));
}

// Rebuilds the rules in stored order, so that a column can name one by its position. Each is held
// by a shared pointer, and columns naming the same number share one rule object.
std::vector<std::shared_ptr<const AbsentRule>> read_absent_rules(const IndexFileReader& file, const std::string& prefix) {
    const std::vector<double> fills = file.vector<double>(prefix + "absent.fill");
    const std::vector<std::uint64_t> offsets = file.vector<std::uint64_t>(prefix + "absent.offsets");
    const std::vector<DocId> docs = file.vector<DocId>(prefix + "absent.docs");
    const std::vector<double> values = file.vector<double>(prefix + "absent.values");
    check_offsets(offsets, fills.size(), docs.size(), prefix + "absent.offsets");
    check_size(values.size(), docs.size(), prefix + "absent.values");
    std::vector<std::shared_ptr<const AbsentRule>> rules;
    rules.reserve(fills.size());
    const std::string docs_name = prefix + "absent.docs";
    for (std::size_t r = 0; r < fills.size(); ++r) {
        // Document ids are checked against each column that uses the rule.
        check_ascending_below(docs, offsets[r], offsets[r + 1], kMaxColumnLength, docs_name, "document");
        // The order checked above matters later as well: with ascending documents,
        // read_weight_table needs to compare just the last one with a column's length.
        auto rule = std::make_shared<AbsentRule>();
        rule->fill = fills[r];
        rule->exception_docs = slice(docs, offsets, r);
        rule->exception_values = slice(values, offsets, r);
        rules.push_back(std::move(rule));
    }
    return rules;
}

// The packed lists of a version-3 file, each checked block by block as
// PackedPostings::checked does. A mapped file's headers and words are used
// where they lie: each list's words run on into the next list's, and the
// last list's into the spare words the file ends its payload with, so a
// decode reads inside the array.
std::vector<std::shared_ptr<const PackedPostings>> read_packed_lists(const IndexFileReader& file,
                                                                     const std::string& prefix) {
    // Older files hold no packed arrays. The empty result fits the caller, which then leaves every
    // store without a reference to packed lists.
    if (file.version() < 3) return {};
    const std::string packed = prefix + "packed.";
    const std::vector<std::uint64_t> lists_offsets = file.vector<std::uint64_t>(packed + "lists_offsets");
    const std::vector<std::uint64_t> list_offsets = file.vector<std::uint64_t>(packed + "lists");
    const std::vector<std::uint64_t> blocks_offsets = file.vector<std::uint64_t>(packed + "blocks_offsets");
    // Views of the file's bytes: a mapped load keeps them, a read one copies
    // each list's words once.
    const ArrayView<std::uint32_t> block_words = file.array<std::uint32_t>(packed + "blocks");
    const std::vector<std::uint64_t> payload_offsets = file.vector<std::uint64_t>(packed + "payload_offsets");
    const ArrayView<std::uint32_t> payload = file.array<std::uint32_t>(packed + "payload");
    // Has to come before the subtraction below, as size() - 1 would wrap for an empty array.
    if (lists_offsets.empty()) fail("array '" + packed + "lists_offsets' is empty.");
    const std::size_t count = lists_offsets.size() - 1;
    check_offsets(lists_offsets, count, list_offsets.size(), packed + "lists_offsets");
    if (block_words.size() % kBlockWords != 0)
        fail("array '" + packed + "blocks' holds " + std::to_string(block_words.size()) +
             " words, not whole headers of " + std::to_string(kBlockWords) + ".");
    // Once the words are known to make whole headers, the offsets are checked in headers: 12 words
    // are 3 blocks, so the last offset must be 3.
    check_offsets(blocks_offsets, count, block_words.size() / kBlockWords, packed + "blocks_offsets");
    const std::size_t spare = count == 0 ? 0 : PackedPostings::spare_words();
    // Guards the subtraction in the next check: with fewer words than the spare ones, the unsigned
    // difference would wrap and the offsets would be compared with a huge size.
    if (payload.size() < spare)
        fail("array '" + packed + "payload' holds " + std::to_string(payload.size()) + " words, fewer than the " +
             std::to_string(spare) + " spare words it ends with.");
    // The spare words are left out of the split, so the end of each list plus the spare words
    // still lies inside the array. The slices of a mapped file below depend on this.
    check_offsets(payload_offsets, count, payload.size() - spare, packed + "payload_offsets");
    // Arrays inside a file are aligned for their dtype, and a header is
    // four words.
    const auto* headers = reinterpret_cast<const PackedPostings::Block*>(block_words.bytes());
    // Both pointers reach into the file's own bytes. The mapped branch below pairs them with an
    // owner, and the other branch copies what it needs before the function returns.
    const auto* words = reinterpret_cast<const std::uint32_t*>(payload.bytes());
    const SharedArray<std::uint32_t> mapped_words = file.mapped() ? file.shared<std::uint32_t>(packed + "payload")
                                                                  : SharedArray<std::uint32_t>();
    // The headers are read as Block while the file hands out an array of words, so a plain slice
    // would have the wrong type. The word array is put behind a shared pointer instead and given
    // to each list as its owner, which keeps the mapping alive as long as a list uses it.
    const auto mapped_headers = file.mapped() ? std::make_shared<const SharedArray<std::uint32_t>>(
                                                    file.shared<std::uint32_t>(packed + "blocks"))
                                              : nullptr;
    std::vector<std::shared_ptr<const PackedPostings>> lists;
    lists.reserve(count);
    for (std::size_t p = 0; p < count; ++p) {
        // The list offsets are copied even for a mapped file; the headers and payload words are
        // the parts left in place.
        std::vector<std::uint64_t> offsets = slice(list_offsets, lists_offsets, p);
        const std::size_t first_block = blocks_offsets[p];
        const std::size_t blocks = blocks_offsets[p + 1] - first_block;
        const std::size_t first_word = payload_offsets[p];
        const std::size_t word_count = payload_offsets[p + 1] - first_word;
        SharedArray<PackedPostings::Block> block_array;
        SharedArray<std::uint32_t> word_array;
        if (file.mapped()) {
            block_array = SharedArray<PackedPostings::Block>(headers + first_block, blocks, mapped_headers);
            // Reaches past the list's own words on purpose. With payload offsets 0, 100, 150, the
            // first list sees words 0 to 99 and then as many more as the spare count, which belong
            // to its neighbour or to the end of the array.
            word_array = mapped_words.slice(first_word, first_word + word_count + spare);
        } else {
            block_array = std::vector<PackedPostings::Block>(headers + first_block, headers + first_block + blocks);
            // A copied list has no neighbour to run on into, so it gets zero words of its own as
            // spare room.
            std::vector<std::uint32_t> own(word_count + PackedPostings::spare_words(), 0);
            std::copy(words + first_word, words + first_word + word_count, own.begin());
            word_array = std::move(own);
        }
        // PackedPostings::checked does not know which lists it is given, so its fault is caught
        // here to add their number to the message.
        try {
            lists.push_back(std::make_shared<const PackedPostings>(PackedPostings::checked(
                std::move(offsets), std::move(block_array), std::move(word_array), kMaxColumnLength)));
        } catch (const std::invalid_argument& fault) {
            fail("packed lists " + std::to_string(p) + ": " + fault.what());
        }
    }
    return lists;
}

// The largest document a packed store lists, plus one (0: none).
std::uint64_t packed_doc_end(const PackedPostings& packed) {
    // Looks at every block, because a block's last document is the largest of its own list but not
    // of the lists after it: blocks ending in 90, 400 and 12 give 401. The sum is made in 64 bits,
    // so that the highest 32-bit id plus one does not wrap to 0.
    std::uint64_t end = 0;
    for (std::size_t b = 0; b < packed.block_count(); ++b)
        end = std::max<std::uint64_t>(end, std::uint64_t{packed.block(b).last} + 1);
    return end;
}

// Every rank index's arrays, read once.
struct RankArrays {
    // The entry count of ranked_counts sets the number of rank indexes, and the three offsets
    // arrays must agree with it. `offsets` splits doc_of_rank and weight_of_rank alike.
    std::vector<std::uint64_t> offsets, ranked_counts, ranks_offsets, unranked_offsets;
    SharedArray<DocId> doc_of_rank, ranks, unranked;
    SharedArray<double> weight_of_rank;

    // Checks how the arrays are split but not what they hold; read_rank_index checks the contents
    // of each index against its store. Reading the arrays once here lets the indexes be slices of
    // them.
    RankArrays(const IndexFileReader& file, const std::string& rank) {
        offsets = file.vector<std::uint64_t>(rank + "offsets");
        ranked_counts = file.vector<std::uint64_t>(rank + "ranked_count");
        doc_of_rank = file.shared<DocId>(rank + "doc_of_rank");
        weight_of_rank = file.shared<double>(rank + "weight_of_rank");
        ranks_offsets = file.vector<std::uint64_t>(rank + "ranks_offsets");
        ranks = file.shared<DocId>(rank + "ranks");
        unranked_offsets = file.vector<std::uint64_t>(rank + "unranked_offsets");
        unranked = file.shared<DocId>(rank + "unranked_docs");
        const std::size_t count = ranked_counts.size();
        check_offsets(offsets, count, doc_of_rank.size(), rank + "offsets");
        check_size(weight_of_rank.size(), doc_of_rank.size(), rank + "weight_of_rank");
        check_offsets(ranks_offsets, count, ranks.size(), rank + "ranks_offsets");
        check_offsets(unranked_offsets, count, unranked.size(), rank + "unranked_offsets");
    }
};

// Rank index i, checked against the store it serves: a permutation of the
// store's documents, weights read through it, ranks within range, and the
// split into ranked (finite, non-negative, non-increasing) and unranked
// documents.
std::shared_ptr<const RankIndex> read_rank_index(const RankArrays& arrays, std::size_t i, std::size_t store_entries,
                                                 const SharedArray<double>& weight_by_doc) {
    const std::string what = "rank index " + std::to_string(i);
    if (i >= arrays.ranked_counts.size())
        fail("a listed store names rank index " + std::to_string(i) + " of " +
             std::to_string(arrays.ranked_counts.size()) + ".");
    // The number was checked just above and the offsets in RankArrays, so the slices below stay
    // inside their arrays. They share the file's arrays instead of copying them.
    auto index = std::make_shared<RankIndex>();
    index->doc_of_rank = slice(arrays.doc_of_rank, arrays.offsets, i);
    index->weight_of_rank = slice(arrays.weight_of_rank, arrays.offsets, i);
    index->ranks = slice(arrays.ranks, arrays.ranks_offsets, i);
    index->unranked_docs = slice(arrays.unranked, arrays.unranked_offsets, i);
    index->ranked_count = arrays.ranked_counts[i];
    // The store's weights per document set the size: ranks and document ids must both lie in [0,
    // n).
    const std::size_t n = weight_by_doc.size();
    if (index->doc_of_rank.size() != n)
        fail(what + " orders " + std::to_string(index->doc_of_rank.size()) + " documents, but its store weighs " +
             std::to_string(n) + ".");
    if (index->ranks.size() != store_entries)
        fail(what + " holds " + std::to_string(index->ranks.size()) + " ranks for the " +
             std::to_string(store_entries) + " entries of its store.");
    if (index->ranked_count > n) fail(what + " ranks more documents than it orders.");
    // Filled as the ranks are walked. It finds repeated documents during that walk and afterwards
    // tells whether a document fell into the ranked part.
    std::vector<DocId> rank_of_doc(n, kNone);
    for (std::size_t r = 0; r < n; ++r) {
        const DocId doc = index->doc_of_rank[r];
        // There are n ranks, and each must bring a document below n that has not been seen, so
        // after the loop every document has exactly one rank.
        if (doc >= n || rank_of_doc[doc] != kNone) fail(what + " does not order each document exactly once.");
        rank_of_doc[doc] = static_cast<DocId>(r);
        const double weight = index->weight_of_rank[r];
        // Compared by bits, so that a NaN weight matches its own copy.
        if (bits_of(weight) != bits_of(weight_by_doc[doc]))
            fail(what + " holds at rank " + std::to_string(r) + " another weight than its document's.");
        // With 5 documents and a ranked count of 3, ranks 0 to 2 must hold finite, non-negative
        // weights that do not increase, and ranks 3 and 4 weights that fail that test. Equal
        // weights in the ranked part are accepted. A wrong split shows up at the first rank on the
        // wrong side.
        const bool in_ranked_part = r < index->ranked_count;
        if (rankable(weight) != in_ranked_part || (in_ranked_part && r > 0 && weight > index->weight_of_rank[r - 1]))
            fail(what + " does not order its ranked documents by decreasing finite, non-negative weight.");
    }
    // Count, strict order and the test below together prove the list complete: n - ranked_count
    // different documents, none of them ranked, are exactly the unranked ones. The subtraction
    // cannot wrap, since the ranked count was checked to be at most n.
    if (index->unranked_docs.size() != n - index->ranked_count)
        fail(what + " lists " + std::to_string(index->unranked_docs.size()) + " unranked documents, expected " +
             std::to_string(n - index->ranked_count) + ".");
    check_ascending_below(index->unranked_docs, 0, index->unranked_docs.size(), n, "rank.unranked_docs", "document");
    for (const DocId doc : index->unranked_docs)
        if (rank_of_doc[doc] < index->ranked_count) fail(what + " lists a ranked document as unranked.");
    // Each column's ranks are checked against its documents where the
    // columns are read.
    if (index->ranks.empty() || largest_of(index->ranks.data(), index->ranks.size()) < n) return index;
    // Reached when some rank is too large, to name the first such entry. Ranks below n are what
    // lets check_column_ranks use them as indexes into doc_of_rank without a check.
    for (std::size_t e = 0; e < index->ranks.size(); ++e)
        if (index->ranks[e] >= n)
            fail(what + ": entry " + std::to_string(e) + " holds rank " + std::to_string(index->ranks[e]) + " of " +
                 std::to_string(n) + ".");
    return index;
}

// A column's ranks, read in rank order, must be ascending (the walk seeks in
// them) and, unless `ascending_only`, each the rank of a document the
// column lists. `stamps` (per document of the store) marks the column's
// documents with c + 1.
void check_column_ranks(const WeightColumn& column, std::size_t c, bool ascending_only,
                        std::vector<std::uint32_t>& stamps) {
    // The caller must have set the column's range and made sure the store has a rank index.
    const ListedStore& store = *column.listed;
    const RankIndex& index = *store.rank_index;
    auto what = [c] { return "the ranks of column " + std::to_string(c); };
    // Stops after the order check, without touching the documents or the stamps. This is the
    // cheaper check, used for mapped files.
    if (ascending_only) {
        for (std::size_t e = column.listed_begin + 1; e < column.listed_end; ++e)
            if (index.ranks[e] <= index.ranks[e - 1]) fail(what() + " are not ascending.");
        return;
    }
    // Allocated for the first column that needs it and then used again for the store's other
    // columns, sized by the documents the index orders.
    if (stamps.empty()) stamps.assign(index.doc_of_rank.size(), 0);
    // Starts at 1, so that the zeros of a fresh array match no column. As each column has its own
    // stamp, the array need not be cleared between columns: marks left by column 4 are 5 and do
    // not count for column 5, which looks for 6.
    const auto stamp = static_cast<std::uint32_t>(c + 1);
    if (store.packed) {
        // Checked below the store's weights per document before this.
        store.for_each_packed(column.listed_begin, column.listed_end,
                              [&](DocId doc, std::uint32_t) { stamps[doc] = stamp; });
    } else {
        // The document ids fit the array, because the store was refused if it weighed fewer
        // documents than it lists.
        for (std::size_t e = column.listed_begin; e < column.listed_end; ++e) stamps[(*store.docs)[e]] = stamp;
    }
    // Strictly ascending ranks are all different, and so are their documents. As the column has as
    // many ranks as documents and each one leads to a listed document, passing means that the
    // ranks cover the column's documents exactly.
    for (std::size_t e = column.listed_begin; e < column.listed_end; ++e) {
        if (e > column.listed_begin && index.ranks[e] <= index.ranks[e - 1]) fail(what() + " are not ascending.");
        if (stamps[index.doc_of_rank[index.ranks[e]]] != stamp)
            fail(what() + " name a document the column does not list.");
    }
}

// One pass over a column's entries: documents strictly ascending and below
// its length, and with `with_ranks` its ranks strictly ascending. False sends
// the column to the checks that name the fault.
bool entries_in_order(const WeightColumn& column, bool with_ranks) {
    // Expects an unpacked store, as it reads the document ids directly, and a range already
    // checked to lie inside it.
    const std::size_t begin = column.listed_begin;
    const std::size_t end = column.listed_end;
    if (begin >= end) return true;
    const DocId* docs = column.listed->docs->data();
    // Comparing the last document is enough: if the ids ascend, the others are smaller, and if
    // they do not, the result is false anyway.
    if (docs[end - 1] >= column.length) return false;
    bool ascending = true;
    if (with_ranks) {
        // As long as the store's documents, checked where the index was read.
        const DocId* ranks = column.listed->rank_index->ranks.data();
        // The single & evaluates both comparisons for every entry, so the loop gains no branch
        // from joining them.
        for (std::size_t e = begin + 1; e < end; ++e) ascending &= (docs[e] > docs[e - 1]) & (ranks[e] > ranks[e - 1]);
    } else {
        for (std::size_t e = begin + 1; e < end; ++e) ascending &= docs[e] > docs[e - 1];
    }
    return ascending;
}

// A column over an unpacked store: its range inside the store, its
// documents strictly ascending and below its length, and its ranks.
void check_unpacked_column(WeightColumn& column, std::uint64_t begin, std::uint64_t end, std::size_t c, bool mapped,
                           const std::string& docs_name, const std::string& what, std::vector<std::uint32_t>& stamps) {
    // Stores the range in the column once it is known to fit the store, because the checks after
    // that read the range from the column.
    const SharedArray<DocId>& docs = *column.listed->docs;
    if (begin > end || end > docs.size())
        fail(what + " lists entries " + std::to_string(begin) + " to " + std::to_string(end) + " of a store of " +
             std::to_string(docs.size()) + ".");
    // From here on the column describes entries that exist, though an empty range is allowed and
    // passes the order checks.
    column.listed_begin = static_cast<std::size_t>(begin);
    column.listed_end = static_cast<std::size_t>(end);
    // A mapped load trusts a rank index only as far as it must: its
    // ranks ascend within each column, checked in the same pass.
    const bool mapped_ranks = column.listed->rank_index && mapped;
    if (!entries_in_order(column, mapped_ranks)) {
        // Runs first, to name a fault among the documents. If it returns, the documents were in
        // order and the ranks are at fault, which the next line reports.
        check_ascending_below(docs, column.listed_begin, column.listed_end, column.length, docs_name, "document");
        if (column.listed->rank_index) check_column_ranks(column, c, mapped, stamps);
    } else if (column.listed->rank_index && !mapped_ranks) {
        // A file that was read and not mapped has had its documents checked but not its ranks, so
        // they get the full check against the column's documents here.
        check_column_ranks(column, c, false, stamps);
    }
}

// A column over a packed store: its entries inside one list (a cursor
// reads one list's blocks), so ascending as the list was checked to be,
// and its last document below its length.
void check_packed_column(WeightColumn& column, std::uint64_t begin, std::uint64_t end, std::size_t c, bool mapped,
                         const std::string& what, std::vector<std::uint32_t>& stamps) {
    // Relies on the list having been checked when it was read, so a column's entries need no walk
    // of their own: one decoded block is enough to find the last document.
    const PackedPostings& packed = *column.listed->packed;
    if (begin > end || end > packed.entries())
        fail(what + " lists entries " + std::to_string(begin) + " to " + std::to_string(end) + " of a store of " +
             std::to_string(packed.entries()) + ".");
    column.listed_begin = static_cast<std::size_t>(begin);
    column.listed_end = static_cast<std::size_t>(end);
    // An empty column has no last entry to look up, and its begin may equal the entry count, where
    // no list starts.
    if (begin == end) return;
    const std::size_t list = packed.list_of(column.listed_begin);
    // With list offsets 0, 300, 450, a column over entries 100 to 320 starts in the first list but
    // ends in the second. Its documents could fall at entry 300, so it is refused.
    if (end > packed.offsets()[list + 1])
        fail(what + " lists entries " + std::to_string(begin) + " to " + std::to_string(end) +
             ", which run past the packed list they start in.");
    // decode_docs fills a whole block at a time, so the buffer has the room the packed format asks
    // for and not the number of entries the column uses.
    DocId docs[PackedPostings::kDocRoom];
    const std::size_t last_block = packed.block_of(list, column.listed_end - 1);
    packed.decode_docs(last_block, docs);
    // The entry number counts from the start of the store, so the block's first entry is
    // subtracted to get the position inside the decoded block. The column may end in the middle of
    // a block, which is why the block header's own last document would not do.
    const DocId last = docs[column.listed_end - 1 - packed.block_begin(list, last_block)];
    if (last >= column.length)
        fail(what + " is " + std::to_string(column.length) + " documents long, but lists document " +
             std::to_string(last) + ".");
    // As for an unpacked store: a mapped load checks that the ranks ascend,
    // a read one also that they are the ranks of the column's documents.
    if (column.listed->rank_index) check_column_ranks(column, c, mapped, stamps);
}

}  // namespace

// Reads from the bottom up: absent rules, document lists, packed lists and rank indexes first,
// then the stores that name them, then the columns that name the stores. Each layer checks its
// references against the layer already built, and a column enters the table once its stated weight
// range has been confirmed.
WeightTable read_weight_table(const IndexFileReader& file, const std::string& name, std::size_t vocabulary_size) {
    const std::string prefix = name + ".";
    const std::vector<TermId> terms = file.vector<TermId>(prefix + "terms");
    const std::vector<std::uint64_t> lengths = file.vector<std::uint64_t>(prefix + "lengths");
    const std::vector<std::uint32_t> absent = file.vector<std::uint32_t>(prefix + "absent");
    const std::vector<std::uint32_t> listed = file.vector<std::uint32_t>(prefix + "listed");
    const std::vector<std::uint64_t> listed_begin = file.vector<std::uint64_t>(prefix + "listed_begin");
    const std::vector<std::uint64_t> listed_end = file.vector<std::uint64_t>(prefix + "listed_end");
    const std::vector<double> listed_max = file.vector<double>(prefix + "listed_max");
    const std::vector<double> listed_min = file.vector<double>(prefix + "listed_min");
    const std::vector<std::uint8_t> listed_has_nan = file.vector<std::uint8_t>(prefix + "listed_has_nan");
    // The nine arrays above hold one row per column, so their sizes are compared before the loop
    // at the end reads them by a common index.
    const std::size_t columns = terms.size();
    check_size(listed_max.size(), columns, prefix + "listed_max");
    check_size(listed_min.size(), columns, prefix + "listed_min");
    check_size(listed_has_nan.size(), columns, prefix + "listed_has_nan");
    check_size(lengths.size(), columns, prefix + "lengths");
    check_size(absent.size(), columns, prefix + "absent");
    check_size(listed.size(), columns, prefix + "listed");
    check_size(listed_begin.size(), columns, prefix + "listed_begin");
    check_size(listed_end.size(), columns, prefix + "listed_end");
    // Besides refusing unknown terms, this keeps the ids inside the `seen` array, which has one
    // byte per vocabulary term.
    check_terms(terms, vocabulary_size, prefix + "terms");

    const std::vector<std::shared_ptr<const AbsentRule>> rules = read_absent_rules(file, prefix);

    const std::vector<std::uint64_t> docs_offsets = file.vector<std::uint64_t>(prefix + "docs.offsets");
    const SharedArray<DocId> all_docs = file.shared<DocId>(prefix + "docs");
    // Even a table without document lists has one offset; an empty array would make the
    // subtraction on the next line wrap.
    if (docs_offsets.empty()) fail("array '" + prefix + "docs.offsets' is empty.");
    check_offsets(docs_offsets, docs_offsets.size() - 1, all_docs.size(), prefix + "docs.offsets");
    std::vector<std::shared_ptr<const SharedArray<DocId>>> doc_lists;
    std::vector<DocId> largest_doc;  // per list, plus one (0: empty)
    // The largest document is found once per list, since several stores may share it. It is
    // searched for over the whole list because one list can hold many columns, each ascending on
    // its own.
    for (std::size_t p = 0; p + 1 < docs_offsets.size(); ++p) {
        auto list = std::make_shared<const SharedArray<DocId>>(slice(all_docs, docs_offsets, p));
        largest_doc.push_back(list->empty() ? 0 : largest_of(list->data(), list->size()) + 1);
        doc_lists.push_back(std::move(list));
    }

    const std::vector<std::uint32_t> store_docs = file.vector<std::uint32_t>(prefix + "store.docs");
    const std::vector<std::uint32_t> store_rank = file.vector<std::uint32_t>(prefix + "store.rank_index");
    const std::vector<std::uint64_t> weight_offsets = file.vector<std::uint64_t>(prefix + "store.weights_offsets");
    const SharedArray<double> weights = file.shared<double>(prefix + "store.weights");
    const std::vector<std::uint64_t> by_doc_offsets = file.vector<std::uint64_t>(prefix + "store.weight_by_doc_offsets");
    const SharedArray<double> weight_by_doc = file.shared<double>(prefix + "store.weight_by_doc");
    // The store.docs array sets the number of stores, and every other array with a value per store
    // is measured against it.
    const std::size_t store_count = store_docs.size();
    check_size(store_rank.size(), store_count, prefix + "store.rank_index");
    // Stores that compute their weights from counts (version 2 on).
    std::vector<std::uint8_t> formulas(store_count, kNoFormula);
    // These defaults describe a store without a formula, counts or document values. For version 1
    // files they stay as they are, so the loop over the stores needs no version test.
    std::vector<double> formula_parameters(2 * store_count, 0.0);
    // All zeros, so each store's slice of the empty counts and values arrays is the empty range
    // [0, 0).
    std::vector<std::uint64_t> counts_offsets(store_count + 1, 0), doc_values_offsets(store_count + 1, 0);
    SharedArray<std::uint16_t> counts;
    SharedArray<double> doc_values;
    // The arrays replace the defaults whole, so their sizes have to be checked again before they
    // are indexed by store.
    if (file.version() >= 2) {
        formulas = file.vector<std::uint8_t>(prefix + "store.formula");
        formula_parameters = file.vector<double>(prefix + "store.formula_parameters");
        counts_offsets = file.vector<std::uint64_t>(prefix + "store.counts_offsets");
        counts = file.shared<std::uint16_t>(prefix + "store.counts");
        doc_values_offsets = file.vector<std::uint64_t>(prefix + "store.doc_values_offsets");
        doc_values = file.shared<double>(prefix + "store.doc_values");
        check_size(formulas.size(), store_count, prefix + "store.formula");
        check_size(formula_parameters.size(), 2 * store_count, prefix + "store.formula_parameters");
        check_offsets(counts_offsets, store_count, counts.size(), prefix + "store.counts_offsets");
        check_offsets(doc_values_offsets, store_count, doc_values.size(), prefix + "store.doc_values_offsets");
    }
    check_offsets(weight_offsets, store_count, weights.size(), prefix + "store.weights_offsets");
    check_offsets(by_doc_offsets, store_count, weight_by_doc.size(), prefix + "store.weight_by_doc_offsets");
    // Stores whose documents and counts are packed (version 3 on).
    std::vector<std::uint32_t> store_packed(store_count, kNone);
    // Before this version every store keeps kNone here and has to name a plain document list.
    if (file.version() >= 3) {
        store_packed = file.vector<std::uint32_t>(prefix + "store.packed");
        check_size(store_packed.size(), store_count, prefix + "store.packed");
    }
    const std::vector<std::shared_ptr<const PackedPostings>> packed_lists = read_packed_lists(file, prefix);
    std::vector<std::uint64_t> packed_doc_ends;
    // Worked out once per packed list and looked up for each store that names it.
    for (const auto& packed : packed_lists) packed_doc_ends.push_back(packed_doc_end(*packed));
    const RankArrays rank_arrays(file, prefix + "rank.");
    // One byte per rank index, set when a store claims it. A number beyond the array is not
    // counted here: read_rank_index refuses it and names it.
    std::vector<std::uint8_t> rank_index_used(rank_arrays.ranked_counts.size(), 0);
    std::vector<std::shared_ptr<const ListedStore>> stores;
    for (std::size_t s = 0; s < store_count; ++s) {
        auto what = [s] { return "listed store " + std::to_string(s); };
        auto store = std::make_shared<ListedStore>();
        // Documents one past the largest the store lists (0: none).
        std::uint64_t doc_end = 0;
        if (store_packed[s] != kNone) {
            // Checked before the number is used for either packed_lists or packed_doc_ends, which
            // have the same length.
            if (store_packed[s] >= packed_lists.size())
                fail(what() + " names packed lists " + std::to_string(store_packed[s]) + " of " +
                     std::to_string(packed_lists.size()) + ".");
            if (store_docs[s] != kNone) fail(what() + " names both a document list and packed lists.");
            store->packed = packed_lists[store_packed[s]];
            doc_end = packed_doc_ends[store_packed[s]];
        } else {
            // This also refuses a store that names neither kind of list, since kNone lies beyond
            // the list numbers.
            if (store_docs[s] >= doc_lists.size())
                fail(what() + " names document list " + std::to_string(store_docs[s]) + " of " +
                     std::to_string(doc_lists.size()) + ".");
            store->docs = doc_lists[store_docs[s]];
            doc_end = largest_doc[store_docs[s]];
        }
        // The four slices are empty where the store does not use that array, and the tests below
        // tell from that how the store gets its weights.
        store->weights = slice(weights, weight_offsets, s);
        store->weight_by_doc = slice(weight_by_doc, by_doc_offsets, s);
        store->counts = slice(counts, counts_offsets, s);
        store->doc_values = slice(doc_values, doc_values_offsets, s);
        // A store has its weights in one of three ways: by formula from counts and document
        // values, per entry, or per document. This branch keeps a file from mixing the first with
        // the others.
        if (formulas[s] == kNoFormula) {
            if (!store->counts.empty() || !store->doc_values.empty())
                fail(what() + " holds counts or document values without a formula.");
        } else {
            // Checked before kFormulas is indexed. kNoFormula was dealt with above, so a number
            // beyond the table names no known formula.
            if (formulas[s] >= std::size(kFormulas))
                fail(what() + " names formula " + std::to_string(formulas[s]) + " of " +
                     std::to_string(std::size(kFormulas)) + ".");
            // Store 3 takes its two parameters from positions 6 and 7, in the order the writer
            // pushed them: k, then delta.
            store->formula = {kFormulas[formulas[s]], formula_parameters[2 * s], formula_parameters[2 * s + 1]};
            if (store->packed) {
                // Packed lists carry their counts with them, so a second, plain set could disagree
                // with it.
                if (!store->counts.empty()) fail(what() + " holds counts beside its packed ones.");
            } else if (store->docs->empty() || store->counts.size() != store->docs->size()) {
                fail(what() + " holds " + std::to_string(store->counts.size()) + " counts for " +
                     std::to_string(store->docs->size()) + " entries.");
            }
            if (!store->weights.empty() || !store->weight_by_doc.empty() || store_rank[s] != kNone)
                fail(what() + " computes its weights but also holds weights or a rank index.");
            // Document values are looked up by document id, so they must reach the largest one
            // listed. The message can subtract 1 because a store that lists nothing has doc_end 0
            // and does not fail here.
            if (store->doc_values.size() < doc_end)
                fail(what() + " holds values of " + std::to_string(store->doc_values.size()) +
                     " documents, but lists document " + std::to_string(doc_end - 1) + ".");
        }
        // Packed lists without a formula are presence lists, weighed per document.
        if (store->packed && formulas[s] == kNoFormula) {
            if (!store->weights.empty()) fail(what() + " holds packed lists and weights per entry.");
            // Set for a packed store without a formula, whose weights then come from
            // weight_by_doc, as the check on its length below demands.
            store->packed_presence = true;
        }
        // Packed stores with weights per entry were refused above in both branches, so a store
        // that gets past the first test has a document list to compare with.
        if (!store->weights.empty() && store->weights.size() != store->docs->size())
            fail(what() + " holds " + std::to_string(store->weights.size()) + " weights for " +
                 std::to_string(store->docs->size()) + " entries.");
        // Applies to stores that have neither weights per entry nor a formula. With documents up
        // to 41 listed, doc_end is 42 and weight_by_doc must hold at least 42 values; it may hold
        // more.
        if (store->weights.empty() && !store->computes_weights() && store->weight_by_doc.size() < doc_end)
            fail(what() + " weighs " + std::to_string(store->weight_by_doc.size()) +
                 " documents, but lists document " + std::to_string(doc_end - 1) + ".");
        if (store_rank[s] != kNone) {
            // A rank index orders documents by their weight, which makes sense only if a document
            // has one weight for all the columns of the store.
            if (!store->weights.empty()) fail(what() + " has a rank index but weights per entry.");
            // A rank index orders its own store's entries: it serves no other.
            if (store_rank[s] < rank_index_used.size() && rank_index_used[store_rank[s]]++)
                fail(what() + " shares rank index " + std::to_string(store_rank[s]) + " with another store.");
            // Needs the store's lists and its weights per document in place, since the index is
            // checked against the number of entries and against each weight.
            store->rank_index = read_rank_index(rank_arrays, store_rank[s], store->entry_count(), store->weight_by_doc);
        }
        // Built, not stored: the file stays as it was, and a hostile file
        // cannot state a bound below its weights.
        build_block_maxima(*store);
        // The last step that may change the store: it goes into the list below as a pointer to
        // const.
        keep_long_lists(*store);
        stores.push_back(std::move(store));
    }

    WeightTable table;
    table.reserve(columns);
    // Finds a term that has two columns; the second would otherwise replace the first in the
    // table.
    std::vector<std::uint8_t> seen(vocabulary_size, 0);
    // One array per store, as each store may weigh a different number of documents. They stay
    // empty until a column needs the full check of its ranks.
    std::vector<std::vector<std::uint32_t>> stamps(stores.size());
    const std::string docs_name = prefix + "docs";
    for (std::size_t c = 0; c < columns; ++c) {
        auto what = [&] { return "column " + std::to_string(c) + " of '" + name + "'"; };
        if (seen[terms[c]]) fail(what() + " repeats term id " + std::to_string(terms[c]) + ".");
        seen[terms[c]] = 1;
        WeightColumn column;
        // Set before the entries are checked, because those checks compare the column's documents
        // with this length.
        column.length = lengths[c];
        if (column.length > kMaxColumnLength)
            fail(what() + " is " + std::to_string(column.length) + " documents long, more than document ids reach.");
        if (absent[c] >= rules.size())
            fail(what() + " names absent rule " + std::to_string(absent[c]) + " of " + std::to_string(rules.size()) + ".");
        column.absent = rules[absent[c]];
        // Several columns of different lengths may share a rule, so this test is made for each
        // column. The rule's documents ascend, so the last one stands for all.
        const auto& exceptions = column.absent->exception_docs;
        if (!exceptions.empty() && exceptions.back() >= column.length)
            fail(what() + " is " + std::to_string(column.length) + " documents long, but its absent rule names document " +
                 std::to_string(exceptions.back()) + ".");
        if (listed[c] == kNone) {
            // A range without a store refers to nothing. The writer puts zeros here, and other
            // values point to a damaged row.
            if (listed_begin[c] != 0 || listed_end[c] != 0) fail(what() + " lists entries without a listed store.");
        } else {
            if (listed[c] >= stores.size())
                fail(what() + " names listed store " + std::to_string(listed[c]) + " of " +
                     std::to_string(stores.size()) + ".");
            // Columns that name the same store share one object, as they did when the table was
            // written.
            column.listed = stores[listed[c]];
            // The two kinds of store need different checks: plain document ids can be walked
            // directly, while packed ones have to be decoded.
            if (column.listed->packed) {
                check_packed_column(column, listed_begin[c], listed_end[c], c, file.mapped(), what(),
                                    stamps[listed[c]]);
            } else {
                check_unpacked_column(column, listed_begin[c], listed_end[c], c, file.mapped(), docs_name, what(),
                                      stamps[listed[c]]);
            }
        }
        // Pruning trusts the range of the listed weights (with a NaN it had
        // not been told of, its sorts would compare unordered values), so the
        // range is recomputed, mapped or not, and a file that states another
        // is refused.
        summarize_listed(column);
        // The range just computed is compared with the stated one bit by bit, so that a NaN or a
        // signed zero must match exactly too. The NaN flag has to be exactly 0 or 1: a stored 2 is
        // refused even if the column holds a NaN.
        if (bits_of(column.listed_max) != bits_of(listed_max[c]) || bits_of(column.listed_min) != bits_of(listed_min[c]) ||
            (column.listed_has_nan ? 1 : 0) != listed_has_nan[c])
            fail(what() + " states another range of its listed weights than it holds.");
        // Reached when every check on the column has passed. A fault in a later column still
        // throws out of the function, so a caller gets the whole table or none of it.
        table.set(terms[c], std::move(column));
    }
    return table;
}

}  // namespace rankvane
