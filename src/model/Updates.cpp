// Adding and deleting documents. Every statistic is a whole number or one
// division, so N, dl, df and avgdl are edited from the changed documents
// alone and equal a fresh fit's. The weights and BM25T's folds depend on every
// document, so they derive again through the fit's own steps (refit), whose
// table builds edit the postings of the last build instead of transposing the
// counts again: the model then equals a fresh fit bit for bit.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "model/Base.h"
#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25F.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/TfIdf.h"

namespace rankvane {

namespace {

// Starts with a space because it is appended to a finished sentence in each message.
const char* const kNoCounts =
    " A model updates from the counts its fit keeps; one whose tables were written by hand, or loaded from a "
    "file that does not hold them, cannot: fit it again with set_model.";

}  // namespace

// The document counts must agree first, since the loop indexes lengths by document. Then each
// document's term counts must add up to its length: counts of 2 and 1 need a length of 3. This
// walks every stored count, so callers skip it while fit_counts_ says that the tables come from a
// fit.
void Base::check_fitted_counts(const FreqStore& freq, const std::vector<std::uint64_t>& lengths,
                               const char* where) const {
    const std::uint64_t n = doc_n_;
    if (freq.doc_count() != n || lengths.size() != n)
        throw std::invalid_argument(std::string("The model holds ") + std::to_string(n) + " documents, but " + where +
                                    " holds counts of " + std::to_string(freq.doc_count()) + " and lengths of " +
                                    std::to_string(lengths.size()) + "." + kNoCounts);
    for (std::uint64_t doc = 0; doc < n; ++doc) {
        std::uint64_t length = 0;
        freq.for_each_in(doc, [&](TermId, std::uint64_t count) { length += count; });
        if (length != lengths[doc])
            throw std::invalid_argument(std::string("Document ") + std::to_string(doc) + " of " + where + " counts " +
                                        std::to_string(length) + " tokens, but its length is " +
                                        std::to_string(lengths[doc]) + "." + kNoCounts);
    }
}

// Rewrites the incoming term ids to the model's, so that the result can be appended to the model's
// own counts. It interns into vocabulary_ and so has to run before that member is moved away.
FreqStore Base::counts_in_vocabulary(CountedCorpus& corpus) {
    return corpus.freq.remapped(vocabulary_.intern_all(corpus.vocabulary));
}

// Returns one flag per document: with 4 documents, indices {2, 0} give {1, 0, 1, 0}. Nothing in
// the model changes here, so a bad index is refused before any edit starts.
std::vector<std::uint8_t> Base::removal_flags(const std::vector<std::uint64_t>& indices) const {
    const std::uint64_t n = doc_n_;
    for (const std::uint64_t index : indices)
        if (index >= n)
            throw std::out_of_range("Document index " + std::to_string(index) + " is out of range: the model holds " +
                                    std::to_string(n) + " documents.");
    std::vector<std::uint8_t> removed(n, 0);
    for (const std::uint64_t index : indices) {
        if (removed[index] != 0)
            throw std::invalid_argument("Document index " + std::to_string(index) +
                                        " is repeated; name each document once.");
        removed[index] = 1;
    }
    return removed;
}

void Base::refit(CountedCorpus) {
    throw std::invalid_argument("Base has no weighting to update; use one of the eight model classes.");
}

// Applies one edit, either an addition or a removal, in place. BM25F calls it once per field with
// that field's tables, the other classes once with the model's.
void Base::edit_counts(const DocumentEdit& edit, const std::vector<std::uint64_t>& added_lengths, FreqStore& freq,
                       TermValues& df, std::vector<std::uint64_t>& lengths) {
    if (edit.added != nullptr) {
        // Each entry is one term in one document, so df rises by 1 whatever the count: a term used
        // five times in a new document still adds 1.
        edit.added->for_each_entry(edit.added->doc_count(),
                                   [&df](std::size_t, TermId term, std::uint64_t) { df.add(term, 1.0); });
        freq.append(*edit.added);
        lengths.insert(lengths.end(), added_lengths.begin(), added_lengths.end());
        return;
    }
    const std::vector<std::uint8_t>& removed = *edit.removed;
    // The removed documents' terms are read from freq to lower df, so this has to finish before
    // freq.keep drops those rows and renumbers the rest.
    for (std::size_t doc = 0; doc < removed.size(); ++doc) {
        if (removed[doc] == 0) continue;
        // A term whose last document goes leaves df, as a fresh fit never lists it.
        freq.for_each_in(doc, [&df](TermId term, std::uint64_t) {
            df.add(term, -1.0);
            if (df.get(term) == 0.0) df.erase(term);
        });
    }
    freq.keep(removed);
    // Compacts in place; kept never runs ahead of doc, so no length is overwritten before it is
    // read. Lengths {5, 7, 9} with the middle one removed become {5, 9}.
    std::size_t kept = 0;
    for (std::size_t doc = 0; doc < lengths.size(); ++doc)
        if (removed[doc] == 0) lengths[kept++] = lengths[doc];
    lengths.resize(kept);
}

// The counts are edited first, then N and avgdl follow from them, and only then does refit derive
// the weights. Refit gets an empty corpus because the counts already sit in the members;
// pending_edit_ points to what changed.
void Base::apply_edit(const DocumentEdit& edit, const std::vector<std::uint64_t>& added_lengths) {
    // Cleared first: a failure past this point leaves counts to check again.
    fit_counts_ = false;
    edit_counts(edit, added_lengths, freq_, df_, dl_);
    doc_n_ = freq_.doc_count();
    set_avgdl();
    // Clears the pointer on return and on a throw alike, because the edit belongs to the caller
    // and does not outlive this call.
    struct Pending {
        Base& model;
        ~Pending() { model.pending_edit_ = nullptr; }
    } pending{*this};
    pending_edit_ = &edit;
    refit(CountedCorpus{});
}

// Returns the index of the first added document, which is the old N: adding 3 documents to 10
// returns 10, and they become 10 to 12. A model with fitted counts is edited in place; otherwise
// its counts are checked and a complete corpus is put together and fitted anew.
std::uint64_t Base::add_documents(CountedCorpus corpus) {
    const bool fitted = fit_counts_;
    if (!fitted) check_fitted_counts(freq_, dl_, "'freq' and 'dl'");
    const std::uint64_t first = doc_n_;
    // An empty batch changes nothing, but counts that did not come from a fit have been checked by
    // now.
    if (corpus.lengths.empty()) return first;
    if (fitted) {
        const FreqStore added = counts_in_vocabulary(corpus);
        const DocumentEdit edit(first, added);
        apply_edit(edit, corpus.lengths);
        return first;
    }
    CountedCorpus current;
    // Needs vocabulary_ in place to map the new terms, so it comes before the move below. The
    // existing ids stay valid because the same vocabulary travels with the counts.
    current.freq = freq_.appended(counts_in_vocabulary(corpus));
    current.lengths.reserve(dl_.size() + corpus.lengths.size());
    current.lengths = dl_;
    current.lengths.insert(current.lengths.end(), corpus.lengths.begin(), corpus.lengths.end());
    current.vocabulary = std::move(vocabulary_);
    refit(std::move(current));
    return first;
}

void Base::delete_documents(const std::vector<std::uint64_t>& indices) {
    // Flags are built before the empty test and before any change, so a repeated or out-of-range
    // index throws with the model intact.
    const std::vector<std::uint8_t> removed = removal_flags(indices);
    if (indices.empty()) return;
    delete_flagged(removed);
}

void Base::delete_flagged(const std::vector<std::uint8_t>& removed) {
    // No lengths are passed since a removal adds none. The edit is built from N as it stands
    // before the documents go.
    if (fit_counts_) return apply_edit(DocumentEdit(doc_n_, removed), {});
    check_fitted_counts(freq_, dl_, "'freq' and 'dl'");
    CountedCorpus current;
    current.freq = freq_.kept(removed);
    // The lengths are filtered by the same flags as the counts, so both lists keep the same
    // documents in the same order.
    for (std::size_t doc = 0; doc < dl_.size(); ++doc)
        if (removed[doc] == 0) current.lengths.push_back(dl_[doc]);
    current.vocabulary = std::move(vocabulary_);
    refit(std::move(current));
}

// These overrides pass the model's current parameters back to set_model, so an update keeps the
// settings of the last fit.
void TFIDF::refit(CountedCorpus corpus) { set_model(std::move(corpus)); }
void BM25::refit(CountedCorpus corpus) { set_model(std::move(corpus), k, b); }
void BM11::refit(CountedCorpus corpus) { set_model(std::move(corpus), k); }
void BM15::refit(CountedCorpus corpus) { set_model(std::move(corpus), k); }
void BM25L::refit(CountedCorpus corpus) { set_model(std::move(corpus), k, b, delta); }
void BM25Plus::refit(CountedCorpus corpus) { set_model(std::move(corpus), k, b, delta); }
void BM25T::refit(CountedCorpus corpus) { set_model(std::move(corpus), k, b, eps, max_iter); }

// ---- BM25F: counts and lengths per field ----

void BM25F::check_field_counts() const {
    if (field_freq_.size() != field_dl.size())
        throw std::invalid_argument("The model holds counts of " + std::to_string(field_freq_.size()) +
                                    " fields but lengths of " + std::to_string(field_dl.size()) + "." + kNoCounts);
    // Every field is compared with the same N, so passing also proves that the fields agree on
    // their number of documents.
    for (std::size_t field = 0; field < field_freq_.size(); ++field) {
        const std::string where = "field " + std::to_string(field) + " of 'field_freq' and 'field_dl'";
        check_fitted_counts(field_freq_[field], field_dl[field], where.c_str());
    }
}

void BM25F::refit_fields(std::vector<FreqStore> freqs, std::vector<std::vector<std::uint64_t>> lengths) {
    // Each field's corpus carries the model's vocabulary; the fit interns the
    // later fields' into the first's, which maps every id to itself.
    FieldCorpus corpus(freqs.size());
    for (std::size_t field = 0; field < freqs.size(); ++field) {
        // Copies from vocabulary_, so this loop has to end before field 0 takes the original by
        // move below. Interning in the same order gives each copy the same ids, which is what the
        // counts refer to.
        if (field > 0) corpus[field].vocabulary.intern_all(vocabulary_);
        corpus[field].freq = std::move(freqs[field]);
        corpus[field].lengths = std::move(lengths[field]);
    }
    if (!corpus.empty()) corpus[0].vocabulary = std::move(vocabulary_);
    set_model(std::move(corpus), k, b, w);
}

// Tells whether apply_field_edits may work in place: the counts come from a fit, and counts,
// lengths, df and built postings all cover the same fields and documents. If any of this fails,
// callers check the counts and refit.
bool BM25F::can_edit_fields() const {
    const std::size_t fields = field_freq_.size();
    if (!fit_counts_ || fields == 0 || field_dl.size() != fields || field_df_.size() != fields) return false;
    // A usable build has postings and, for each field, one value per posting. Inside this lambda's
    // loop, counts names one field's list, not the member that selects the build below.
    auto kept = [this, fields](const auto& built) {
        if (built.counts.size() != fields || built.postings.offsets.empty() || !built.postings.docs) return false;
        for (const auto& counts : built.counts)
            if (counts.size() != built.postings.docs->size()) return false;
        return true;
    };
    if (!(counts ? kept(built_counts_) : kept(built_presence_))) return false;
    for (std::size_t field = 0; field < fields; ++field)
        if (field_freq_[field].doc_count() != doc_n_ || field_dl[field].size() != doc_n_) return false;
    return true;
}

void BM25F::apply_field_edits(const std::vector<DocumentEdit>& edits,
                              const std::vector<std::vector<std::uint64_t>>& added_lengths) {
    // Cleared first: a failure past this point leaves counts to check again.
    fit_counts_ = false;
    const std::size_t fields = field_freq_.size();
    for (std::size_t field = 0; field < fields; ++field) {
        const DocumentEdit& edit = edits[field];
        // A deletion passes an empty added_lengths, so that list is indexed only for an addition;
        // the static empty vector stands in otherwise.
        static const std::vector<std::uint64_t> kNone;
        edit_counts(edit, edit.added != nullptr ? added_lengths[field] : kNone, field_freq_[field], field_df_[field],
                    field_dl[field]);
    }
    // All fields hold the same documents, so the first one's count serves as N.
    doc_n_ = field_freq_.empty() ? 0 : field_freq_[0].doc_count();
    // The rest derives as a fit derives it from the edited counts.
    total_df_.clear();
    field_avgdl.clear();
    for (std::size_t field = 0; field < fields; ++field) {
        // Adds 1 per field that lists the term, whatever its df there: df of 4 and 7 in two fields
        // gives total_df 2.
        field_df_[field].for_each([this](TermId id, double) { total_df_.add(id, 1.0); });
        field_avgdl.push_back(average_length(field_dl[field]));
    }
    // Resizing fills in only missing entries, so values already given per field are kept.
    b.resize(fields, 0.75);
    w.resize(fields, 1.0);
    idf_.clear();
    edit_built_fields(edits);
    set_idf();
    // Set last, so that it is true only when every step above succeeded.
    fit_counts_ = true;
}

// Works like add_documents, with one corpus per field. The field count and the documents per field
// are checked before any term is interned, so refused input leaves the vocabulary as it was.
std::uint64_t BM25F::add_field_documents(FieldCorpus corpus) {
    const bool editing = can_edit_fields();
    if (!editing) check_field_counts();
    const std::size_t fields = field_freq_.size();
    if (corpus.size() != fields)
        throw std::invalid_argument("The documents come in " + std::to_string(corpus.size()) +
                                    " fields, but the model holds " + std::to_string(fields) +
                                    "; give one list per field.");
    for (std::size_t field = 1; field < fields; ++field)
        if (corpus[field].lengths.size() != corpus[0].lengths.size())
            throw std::invalid_argument("Field " + std::to_string(field) + " holds " +
                                        std::to_string(corpus[field].lengths.size()) + " documents, but field 0 holds " +
                                        std::to_string(corpus[0].lengths.size()) +
                                        "; every field must list the same documents.");
    const std::uint64_t first = doc_n_;
    if (fields == 0 || corpus[0].lengths.empty()) return first;
    std::vector<FreqStore> added(fields);
    std::vector<std::vector<std::uint64_t>> added_lengths(fields);
    bool small = true;
    for (std::size_t field = 0; field < fields; ++field) {
        added[field] = counts_in_vocabulary(corpus[field]);
        added_lengths[field] = std::move(corpus[field].lengths);
        // One count above 65535 in any field turns small false. Such a batch is refitted when the
        // model works with counts, and can still be edited in place when it does not.
        added[field].for_each_entry(added[field].doc_count(),
                                    [&small](std::size_t, TermId, std::uint64_t count) { small &= count <= 0xFFFF; });
    }
    if (editing && (small || !counts)) {
        // The total, old documents plus new, may reach 4294967295 and no more. Tested before the
        // first edit so that a refusal leaves the tables alone.
        if (first + added[0].doc_count() > 0xFFFFFFFFull) throw std::length_error("Too many documents.");
        std::vector<DocumentEdit> edits;
        // Each edit refers to its entry in added, which must stay alive and unresized until
        // apply_field_edits returns.
        for (std::size_t field = 0; field < fields; ++field) edits.emplace_back(first, added[field]);
        apply_field_edits(edits, added_lengths);
        return first;
    }
    std::vector<FreqStore> freqs(fields);
    std::vector<std::vector<std::uint64_t>> lengths(fields);
    for (std::size_t field = 0; field < fields; ++field) {
        // Builds new stores beside field_freq_, so the model's own counts stay whole until the
        // refit.
        freqs[field] = field_freq_[field].appended(added[field]);
        lengths[field].reserve(doc_n_ + added_lengths[field].size());
        lengths[field] = field_dl[field];
        lengths[field].insert(lengths[field].end(), added_lengths[field].begin(), added_lengths[field].end());
    }
    refit_fields(std::move(freqs), std::move(lengths));
    return first;
}

void BM25F::delete_flagged(const std::vector<std::uint8_t>& removed) {
    if (can_edit_fields()) {
        const DocumentEdit edit(doc_n_, removed);
        // The same documents leave every field, so one edit is repeated per field.
        apply_field_edits(std::vector<DocumentEdit>(field_freq_.size(), edit), {});
        return;
    }
    check_field_counts();
    const std::size_t fields = field_freq_.size();
    std::vector<FreqStore> freqs(fields);
    std::vector<std::vector<std::uint64_t>> lengths(fields);
    for (std::size_t field = 0; field < fields; ++field) {
        freqs[field] = field_freq_[field].kept(removed);
        // Indexing field_dl by document is in range here: removed has one flag per document, and
        // check_field_counts has just matched each field's lengths to N.
        for (std::size_t doc = 0; doc < removed.size(); ++doc)
            if (removed[doc] == 0) lengths[field].push_back(field_dl[field][doc]);
    }
    refit_fields(std::move(freqs), std::move(lengths));
}

}  // namespace rankvane
