/*
 * Turns per-document weights and term postings into the columns queries read, and moves the
 * model's parameters to and from files. set_presence_weights picks one of four store functions, by
 * presence or counts and by whether packed lists can be edited. Each fills a new ListedStore and
 * ends in store_built_columns, which makes the columns and keeps the store and its offsets for the
 * next update to edit. Whatever reads the previous build must therefore run before that call.
 * Saving and loading both walk the list from parameters(), so its order ties a stored value to its
 * member.
 */
#include "model/PresenceModel.h"

#include <stdexcept>
#include <string>

#include "index/PackedStore.h"

namespace rankvane {

// `present` and `absent` hold one weight per document, for a count of 1 and of 0. A null `added`
// means a fit: no rank index is edited, so the pointer is still null at the later test and one is
// built from freq_.
void PresenceModel::store_presence_columns(std::uint64_t n, Postings postings, std::vector<double> present,
                                           const std::vector<double>& absent, const Postings* added) {
    auto listed = std::make_shared<ListedStore>();
    if (pack_presence_postings)
        pack_presence_store(*listed, postings.offsets, postings.docs->data());
    else
        listed->docs = std::make_shared<const SharedArray<DocId>>(postings.docs);
    if (added != nullptr)
        listed->rank_index =
            edited_rank_index(*built_store_->rank_index, built_offsets_, *pending_edit_, postings, *added, present,
                              built_ranks_to_edit());
    // The old documents changed order among themselves (weights that tied
    // now differ, or the reverse): rank afresh.
    if (!listed->rank_index) listed->rank_index = build_rank_index(freq_, postings, present);
    // Moved only now, because both ways of making the rank index read these weights.
    listed->weight_by_doc = std::move(present);
    if (pack_presence_postings) keep_long_lists(*listed, kept_list_share, postings.docs->data());
    store_built_columns(n, std::move(postings), std::move(listed), absent);
}

// Counts are stored beside the documents, and weights come from `formula` and `doc_values` when
// read. Only if the counts do not fit two bytes is a weight stored per posting.
void PresenceModel::store_count_columns(std::uint64_t n, Postings postings, CountFormula formula,
                                        std::vector<double> doc_values, const std::vector<double>& absent,
                                        const Postings* added) {
    auto listed = std::make_shared<ListedStore>();
    // Two-byte counts straight from the per-document store (or the last
    // build's, edited): the fit never holds a double per posting beside them.
    auto small_counts = std::make_shared<std::vector<std::uint16_t>>();
    if (added == nullptr) {
        *small_counts = posting_small_counts(freq_, postings, n);
    } else {
        // For a removal edit.added is null: added_counts stays empty and `added` lists no
        // documents, so the sizes below agree (0 and 0) and the old counts are still edited.
        const DocumentEdit& edit = *pending_edit_;
        std::vector<std::uint16_t> added_counts;
        if (edit.added != nullptr) added_counts = posting_small_counts(*edit.added, *added, edit.added->doc_count());
        // A count past 16 bits among the added ones leaves small_counts empty.
        if (added_counts.size() == added->docs->size()) {
            // The old counts are edited where they are when nothing else holds them.
            std::shared_ptr<std::vector<std::uint16_t>> old_counts;
            if (built_store_.use_count() == 1) old_counts = built_store_->counts.sole_vector();
            // The in-place edit may decline by returning false; the edited copy is then made from
            // the same old counts. Both read the last build's documents beside its counts, so
            // those must still be as they were.
            if (old_counts && edit_parallel_in_place(*old_counts, built_offsets_, built_store_->docs->data(), edit,
                                                     postings, *added, added_counts.data()))
                small_counts = std::move(old_counts);
            else
                *small_counts = edited_parallel(built_offsets_, built_store_->docs->data(),
                                                built_store_->counts.data(), edit, postings, *added,
                                                added_counts.data());
        }
    }
    std::vector<ListedSummary> summaries;
    // Empty also when there are no postings at all: the other branch then loops over nothing and
    // stores empty weights.
    if (!small_counts->empty()) {
        listed->doc_values = std::move(doc_values);
        listed->formula = formula;
        if (pack_count_postings) {
            summaries = pack_counts_store(*listed, postings.offsets, postings.docs->data(), small_counts->data());
            keep_long_lists(*listed, kept_list_share);
        } else {
            // The vector itself is handed over, not copied, so small_counts must not be read after
            // this.
            listed->counts = SharedArray<std::uint16_t>(std::move(small_counts));
            listed->docs = std::make_shared<const SharedArray<DocId>>(postings.docs);
            summaries = build_block_maxima_and_summaries(*listed, postings.offsets);
        }
    } else {
        // A count past 16 bits: every weight is stored, computed as a query
        // would compute it.
        std::vector<double> weights = posting_counts(freq_, postings, n);
        const std::vector<DocId>& docs = *postings.docs;
        // Each slot of `weights` starts as the posting's count and is overwritten by its weight.
        // Chunks write disjoint slots and only read docs and doc_values, so they need no lock.
        parallel_chunks(weights.size(), kPostingsPerChunk, [&](std::size_t begin, std::size_t end) {
            for (std::size_t e = begin; e < end; ++e) weights[e] = formula(weights[e], doc_values[docs[e]]);
        });
        listed->weights = std::move(weights);
        listed->docs = std::make_shared<const SharedArray<DocId>>(postings.docs);
        summaries = build_block_maxima_and_summaries(*listed, postings.offsets);
    }
    store_built_columns(n, std::move(postings), std::move(listed), absent, summaries);
}

Postings PresenceModel::added_postings() const {
    const DocumentEdit& edit = *pending_edit_;
    const std::size_t terms = vocabulary_.size();
    // With nothing added, each term gets an empty list: 3 terms give the four offsets 0, 0, 0, 0.
    if (edit.added == nullptr)
        return Postings{std::vector<std::uint64_t>(terms + 1, 0), std::make_shared<std::vector<DocId>>()};
    // Checked before any posting is built. With 4294967290 old documents, 5 more are accepted and
    // 6 throw.
    if (edit.old_doc_count + edit.added->doc_count() > 0xFFFFFFFFull) throw std::length_error("Too many documents.");
    return build_postings(*edit.added, edit.added->doc_count(), terms);
}

// On false the caller goes on to the unpacked route with the same `doc_values`, which is why they
// come by reference and are moved from only after the count check.
bool PresenceModel::store_edited_packed_counts(std::uint64_t n, CountFormula formula, std::vector<double>& doc_values,
                                               const std::vector<double>& absent) {
    const DocumentEdit& edit = *pending_edit_;
    const std::size_t terms = vocabulary_.size();
    const Postings added = added_postings();
    std::vector<std::uint16_t> added_counts;
    if (edit.added != nullptr) {
        added_counts = posting_small_counts(*edit.added, added, edit.added->doc_count());
        if (added_counts.size() != added.docs->size()) return false;
    }
    auto listed = std::make_shared<ListedStore>();
    listed->doc_values = std::move(doc_values);
    listed->formula = formula;
    // Only the offsets get filled, by the edit below; the documents exist just in the packed
    // lists. That is enough for store_built_columns, which asks for list bounds alone.
    Postings postings;
    const std::vector<ListedSummary> summaries = edit_packed_counts_store(
        *listed, *built_store_->packed, edit, added, added_counts.data(), terms, postings.offsets);
    keep_long_lists(*listed, kept_list_share);
    store_built_columns(n, std::move(postings), std::move(listed), absent, summaries);
    return true;
}

// Returns nothing, unlike the counts edit: presence has no count that could be too large, so there
// is no case to hand back.
void PresenceModel::store_edited_packed_presence(std::uint64_t n, std::vector<double> present,
                                                 const std::vector<double>& absent) {
    const DocumentEdit& edit = *pending_edit_;
    const std::size_t terms = vocabulary_.size();
    const Postings added = added_postings();
    auto listed = std::make_shared<ListedStore>();
    edit_packed_presence_store(*listed, *built_store_->packed, edit, added, terms);
    // Ranks are read through the lists' offsets alone, never their documents.
    Postings postings;
    postings.offsets = listed->packed->offsets();
    // Needs the old rank index with the old offsets and the new offsets taken just above, so it
    // runs after the packed edit and before store_built_columns replaces the old build. A null
    // result leads to a fresh index.
    listed->rank_index = edited_rank_index(*built_store_->rank_index, built_offsets_, edit, postings, added, present,
                                           built_ranks_to_edit());
    if (!listed->rank_index) listed->rank_index = build_rank_index(freq_, postings, present);
    listed->weight_by_doc = std::move(present);
    keep_long_lists(*listed, kept_list_share);
    store_built_columns(n, std::move(postings), std::move(listed), absent);
}

// Common last step of fits and updates. Terms in df_ get a column, and one absent rule serves them
// all, since the absent weight depends on the document alone.
void PresenceModel::store_built_columns(std::uint64_t n, Postings postings, std::shared_ptr<const ListedStore> listed,
                                        const std::vector<double>& absent,
                                        const std::vector<ListedSummary>& summaries) {
    const std::shared_ptr<const AbsentRule> rule = make_absent_rule(absent);
    std::vector<TermColumn> columns;
    columns.reserve(df_.size());
    df_.for_each([&](TermId id, double) {
        // Points into the caller's vector, which has to live until store_columns returns. Presence
        // builds pass no summaries, so the test fails for any id and the pointer is null.
        columns.push_back({id, postings.begin(id), postings.end(id), rule, id < summaries.size() ? &summaries[id] : nullptr});
    });
    store_columns(n, listed, columns);
    // Offsets and store are replaced together, after the columns are made: the next update reads
    // one through the other, so they must describe the same build.
    built_offsets_ = std::move(postings.offsets);
    built_store_ = std::move(listed);
}

// Parameters come first, then statistics, then options; the record keeps this as the file's key
// order.
std::optional<ModelRecord> PresenceModel::save_record() {
    ModelRecord record;
    for (const Parameter& parameter : parameters()) record.emplace_back(parameter.key, *parameter.value);
    add_statistics(record, saves_avgdl());
    add_options(record);
    return record;
}

std::vector<FileKey> PresenceModel::file_keys() {
    std::vector<FileKey> keys;
    for (const Parameter& parameter : parameters()) {
        // The key's function runs after this list of parameters is gone, so it captures the
        // member's address by value. The model must stay alive and in place until the keys have
        // been stored.
        double* member = parameter.value;
        keys.push_back(file_key<double>(parameter.key, [member](double value) { *member = value; }));
    }
    add_statistics_keys(keys, saves_avgdl());
    return keys;
}

// Values are written without their keys, so reordering what parameters() returns would make
// load_arrays assign them to the wrong members.
void PresenceModel::save_arrays(IndexFileWriter& file) {
    Base::save_arrays(file);
    std::vector<double> values;
    for (const Parameter& parameter : parameters()) values.push_back(*parameter.value);
    file.add_owned("parameters", std::move(values));
}

void PresenceModel::load_arrays(const IndexFileReader& file) {
    Base::load_arrays(file);
    const std::vector<Parameter> expected = parameters();
    const std::vector<double> values = file.vector<double>("parameters");
    // Compared before the first assignment, so a mismatch throws with the parameters unchanged: 2
    // values for 3 parameters set none of them.
    if (values.size() != expected.size())
        throw std::invalid_argument("Index file: array 'parameters' holds " + std::to_string(values.size()) +
                                    " values, but the class has " + std::to_string(expected.size()) + " parameters.");
    for (std::size_t i = 0; i < values.size(); ++i) *expected[i].value = values[i];
}

void PresenceModel::describe(IndexMetadata& metadata) {
    Base::describe(metadata);
    for (const Parameter& parameter : parameters()) metadata[parameter.key] = metadata_number(*parameter.value);
}

}  // namespace rankvane
