#include "model/BM25F.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>
#include <type_traits>

#include "index/StoredTables.h"
#include "model/CountLogs.h"


namespace rankvane {

namespace {

inline double field_norm(double dl, double b, double avgdl) { return (dl * b) / avgdl + (1 - b); }

inline double field_weight(double presence, double w, double dl, double b, double avgdl) {
    return (presence * w) / field_norm(dl, b, avgdl);
}

inline double saturate(double x, double k) { return ((1 + k) * x) / (k + x); }

inline std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Per field, the two per-document terms of the field sum: for a document
// whose field holds the term and for one whose field does not. With counts,
// the first depends on the count too: it is taken per posting.
struct FieldTerms {
    std::vector<double> present;
    std::vector<double> norm;  // per document, with counts only: the divisor of a count's weight
    std::vector<double> absent;
    std::shared_ptr<const AbsentRule> absent_rule;
};

// The per-field values of the absent term at `doc`, folded over `fields` in
// ascending order as the table build adds them, then saturated.
double absent_weight(const std::vector<FieldTerms>& terms, const std::vector<std::uint32_t>& fields, DocId doc,
                     double k) {
    double sum = terms[fields[0]].absent[doc];
    for (std::size_t f = 1; f < fields.size(); ++f) sum = terms[fields[f]].absent[doc] + sum;
    return saturate(sum, k);
}

// The absent rule of a term held by `fields`: the folded fills, except at the
// documents where some field's absent term is an exception.
std::shared_ptr<const AbsentRule> absent_rule_for(const std::vector<FieldTerms>& terms,
                                                  const std::vector<std::uint32_t>& fields, double k) {
    auto rule = std::make_shared<AbsentRule>();
    double fill = terms[fields[0]].absent_rule->fill;
    for (std::size_t f = 1; f < fields.size(); ++f) fill = terms[fields[f]].absent_rule->fill + fill;
    rule->fill = saturate(fill, k);
    std::vector<DocId> docs;
    for (const std::uint32_t field : fields) {
        const auto& exceptions = terms[field].absent_rule->exception_docs;
        docs.insert(docs.end(), exceptions.begin(), exceptions.end());
    }
    std::sort(docs.begin(), docs.end());
    docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
    for (const DocId doc : docs) {
        const double value = absent_weight(terms, fields, doc, k);
        if (bits_of(value) == bits_of(rule->fill)) continue;
        rule->exception_docs.push_back(doc);
        rule->exception_values.push_back(value);
    }
    return rule;
}

// One field's per-document terms of the sum, as the weighing loops read them.
struct FieldValues {
    const double* present;
    const double* norm;  // with counts only
    const double* absent;
    double w;
};

// A field's term in the sum at `doc`: absent where it has no count; with
// counts, field_weight with its divisor taken per document.
template <bool kCounts, class Count>
inline double field_value(const FieldValues& field, Count count, DocId doc) {
    if (count == Count(0)) return field.absent[doc];
    if constexpr (kCounts) return (static_cast<double>(count) * field.w) / field.norm[doc];
    return field.present[doc];
}

// The terms held by one set of fields (ascending), and what they share.
struct FieldSet {
    std::vector<std::uint32_t> fields;
    std::uint64_t entries = 0;
    std::shared_ptr<const AbsentRule> rule;
    // With one or two fields: per pattern of holding fields (see
    // held_once_pattern), the weight at each document of an entry whose
    // fields hold the term at most once each. Empty with counts, and where
    // too few entries would read it to pay for the table.
    std::vector<std::vector<double>> held_once;
};

constexpr std::uint32_t kNoFieldSet = 0xFFFFFFFFu;

// Each term's set in `sets` (kNoFieldSet for a term no field holds), with
// the entries of each set counted: the fields that hold a term are those
// whose field_df lists it.
std::vector<std::uint32_t> field_sets(const std::vector<TermValues>& field_df, std::size_t vocabulary_size,
                                      std::size_t field_n, const Postings& postings, std::vector<FieldSet>& sets) {
    std::vector<std::uint32_t> set_of(vocabulary_size, kNoFieldSet);
    std::map<std::vector<std::uint32_t>, std::uint32_t> set_ids;
    std::vector<std::uint32_t> term_fields;
    for (TermId id = 0; id < vocabulary_size; ++id) {
        term_fields.clear();
        for (std::uint32_t i = 0; i < field_n; ++i)
            if (field_df[i].contains(id)) term_fields.push_back(i);
        if (term_fields.empty()) continue;
        // Most terms share their fields with the term before.
        std::uint32_t set = id > 0 ? set_of[id - 1] : kNoFieldSet;
        if (set == kNoFieldSet || sets[set].fields != term_fields) {
            auto found = set_ids.find(term_fields);
            if (found == set_ids.end()) {
                found = set_ids.emplace(term_fields, static_cast<std::uint32_t>(sets.size())).first;
                sets.push_back({term_fields, 0, nullptr, {}});
            }
            set = found->second;
        }
        set_of[id] = set;
        sets[set].entries += postings.end(id) - postings.begin(id);
    }
    return set_of;
}

// Which held-once table an entry of a two-field term reads: 0 where the
// first field alone holds it once, 1 the second alone, 2 both; -1 where a
// field holds it more than once.
template <class Count>
inline int held_once_pattern(Count one, Count two) {
    if constexpr (std::is_integral_v<Count>) {
        if ((one | two) != Count(1)) return -1;
    } else {
        if (!(one <= 1 && two <= 1) || one + two == 0) return -1;
    }
    return static_cast<int>(one) + 2 * static_cast<int>(two) - 1;
}

// The held-once tables of `set`: each entry the weighing loop would compute
// from counts of one and zero, computed once per document by the same
// operations. A table costs a division per document and spares one per
// entry, so sets with fewer entries than their tables' documents go without.
// So do counts: whether an entry's counts are all one changes from entry to
// entry, and the mispredicted branch cost more than the division it spared.
template <class Count>
std::vector<std::vector<double>> held_once_weights(const FieldSet& set, const std::vector<FieldValues>& values,
                                                   std::uint64_t n, double k) {
    constexpr bool kCounts = !std::is_same_v<Count, std::uint8_t>;
    const std::size_t tables = set.fields.size() == 1 ? 1 : set.fields.size() == 2 ? 3 : 0;
    std::vector<std::vector<double>> held;
    if (kCounts || tables == 0 || set.entries < tables * n) return held;
    held.assign(tables, std::vector<double>(n));
    const FieldValues& one = values[set.fields[0]];
    for (std::uint64_t d = 0; d < n; ++d) {
        const DocId doc = static_cast<DocId>(d);
        if (tables == 1) {
            held[0][d] = saturate(field_value<kCounts>(one, Count(1), doc), k);
            continue;
        }
        const FieldValues& two = values[set.fields[1]];
        for (int pattern = 0; pattern < 3; ++pattern) {
            const Count count_one = Count((pattern + 1) & 1);
            const Count count_two = Count((pattern + 1) >> 1);
            held[pattern][d] =
                saturate(field_value<kCounts>(two, count_two, doc) + field_value<kCounts>(one, count_one, doc), k);
        }
    }
    return held;
}

// Calls visit(field, term, count) for each entry of `doc` in the first
// fields whose field_df holds the term: those are the fields a term's
// weight sums over.
template <class Visit>
void for_each_held(const std::vector<const FreqStore*>& fields, const std::vector<TermValues>& field_df,
                   std::size_t doc, Visit visit) {
    for (std::size_t f = 0; f < fields.size(); ++f)
        fields[f]->for_each_in(doc, [&](TermId term, std::uint64_t count) {
            if (field_df[f].contains(term)) visit(f, term, count);
        });
}

// The offsets of the merged lists of the first doc_limit documents, and
// their largest count.
std::vector<std::uint64_t> merged_offsets(const std::vector<const FreqStore*>& fields,
                                          const std::vector<TermValues>& field_df, std::size_t doc_limit,
                                          std::size_t vocabulary_size, std::uint64_t& largest_count) {
    if (doc_limit > 0xFFFFFFFFull) throw std::length_error("Too many documents.");
    std::vector<std::uint64_t> offsets(vocabulary_size + 1, 0);
    // The last document that listed each term: a term several fields hold
    // is one entry.
    std::vector<DocId> seen(vocabulary_size, DocumentEdit::kRemovedDoc);
    largest_count = 0;
    for (std::size_t doc = 0; doc < doc_limit; ++doc)
        for_each_held(fields, field_df, doc, [&](std::size_t, TermId term, std::uint64_t count) {
            largest_count = std::max(largest_count, count);
            if (seen[term] == doc) return;
            seen[term] = static_cast<DocId>(doc);
            ++offsets[term + 1];
        });
    for (std::size_t id = 0; id < vocabulary_size; ++id) offsets[id + 1] += offsets[id];
    return offsets;
}

// The first doc_limit documents with one entry (count 1) per term that a
// field holding it lists: their postings are the merged lists.
FreqStore merged_documents(const std::vector<const FreqStore*>& fields, const std::vector<TermValues>& field_df,
                           std::size_t doc_limit, std::size_t vocabulary_size) {
    FreqStore merged;
    std::vector<DocId> seen(vocabulary_size, DocumentEdit::kRemovedDoc);
    for (std::size_t doc = 0; doc < doc_limit; ++doc) {
        for_each_held(fields, field_df, doc, [&](std::size_t, TermId term, std::uint64_t) {
            if (seen[term] == doc) return;
            seen[term] = static_cast<DocId>(doc);
            merged.add_entry(term, 1);
        });
        merged.end_document();
    }
    return merged;
}

// The merged lists over `offsets` (from merged_offsets), with each field's
// counts as to_count stores them.
template <class Count, class ToCount>
MergedFields<Count> merged_fields(const std::vector<const FreqStore*>& fields,
                                         const std::vector<TermValues>& field_df, std::size_t doc_limit,
                                         std::vector<std::uint64_t> offsets, ToCount to_count) {
    MergedFields<Count> merged;
    const std::size_t entries = offsets.back();
    const std::size_t vocabulary_size = offsets.size() - 1;
    merged.postings.docs = std::make_shared<std::vector<DocId>>();
    merged.postings.docs->reserve(with_update_room(entries));
    merged.postings.docs->resize(entries);
    merged.counts.resize(fields.size());
    for (std::vector<Count>& counts : merged.counts) {
        counts.reserve(with_update_room(entries));
        counts.resize(entries, Count(0));
    }
    std::vector<std::uint64_t> cursor(offsets.begin(), offsets.end() - 1);
    std::vector<std::uint64_t> entry_of(vocabulary_size);
    std::vector<DocId> seen(vocabulary_size, DocumentEdit::kRemovedDoc);
    DocId* const docs = merged.postings.docs->data();
    for (std::size_t doc = 0; doc < doc_limit; ++doc)
        for_each_held(fields, field_df, doc, [&](std::size_t f, TermId term, std::uint64_t count) {
            if (seen[term] != doc) {
                seen[term] = static_cast<DocId>(doc);
                entry_of[term] = cursor[term]++;
                docs[entry_of[term]] = static_cast<DocId>(doc);
            }
            merged.counts[f][entry_of[term]] = to_count(count);
        });
    merged.postings.offsets = std::move(offsets);
    return merged;
}

// How each form stores a count: presence weights read only whether there is one.
struct AsPresence {
    std::uint8_t operator()(std::uint64_t) const { return 1; }
};
template <class Count>
struct AsCount {
    Count operator()(std::uint64_t count) const { return static_cast<Count>(count); }
};

}  // namespace

void BM25F::check_weighting_inputs(std::uint64_t field_n, const std::vector<double>& b,
                                   const std::vector<double>& w) const {
    const std::pair<const char*, std::size_t> tables[] = {{"field_dl", field_dl.size()},
                                                          {"field_avgdl", field_avgdl.size()},
                                                          {"field_df", field_df_.size()},
                                                          {"field_freq", field_freq_.size()},
                                                          {"b", b.size()},
                                                          {"w", w.size()}};
    for (const auto& [name, size] : tables)
        if (size < field_n)
            throw std::invalid_argument("Parameter 'field_n' is " + std::to_string(field_n) + ", but '" + name +
                                        "' holds " + std::to_string(size) + " fields.");
    const std::uint64_t n = doc_n_;
    for (std::uint64_t i = 0; i < field_n; ++i) {
        if (field_dl[i].size() < n)
            throw std::invalid_argument("'field_dl' of field " + std::to_string(i) + " holds " +
                                        std::to_string(field_dl[i].size()) + " document lengths, fewer than the " +
                                        std::to_string(n) + " documents of the model.");
        if (field_freq_[i].doc_count() < n)
            throw std::invalid_argument("'field_freq' of field " + std::to_string(i) + " holds " +
                                        std::to_string(field_freq_[i].doc_count()) + " documents, fewer than the " +
                                        std::to_string(n) + " documents of the model.");
    }
}

void BM25F::set_model(FieldCorpus corpus, double k, std::vector<double> b, std::vector<double> w) {
    for (std::size_t i = 1; i < corpus.size(); ++i) {
        const std::size_t docs = corpus[i].lengths.size();
        const std::size_t first_docs = corpus[0].lengths.size();
        if (docs != first_docs)
            throw std::invalid_argument("Field " + std::to_string(i) + " holds " + std::to_string(docs) +
                                        " documents, but field 0 holds " + std::to_string(first_docs) +
                                        "; every field must list the same documents.");
    }
    reset_model();
    field_dl.clear();
    field_avgdl.clear();
    field_df_.clear();
    field_freq_.clear();
    total_df_.clear();

    b.resize(corpus.size(), 0.75);
    w.resize(corpus.size(), 1.0);
    this->k = k;
    this->b = b;
    this->w = w;

    const std::size_t field_count = corpus.size();
    for (CountedCorpus& field : corpus) {
        init(std::move(field));
        field_dl.push_back(std::move(dl_));
        field_avgdl.push_back(avgdl);
        df_.for_each([&](TermId id, double) { total_df_.add(id, 1.0); });
        field_df_.push_back(std::move(df_));
        field_freq_.push_back(std::move(freq_));
        // The Base statistics only serve as scratch space while gathering.
        dl_.clear();
        avgdl = 0.0;
        df_.clear();
        freq_.clear();
    }
    set_tf(field_count, k, b, w);
    set_idf();
    fit_counts_ = true;
}

void BM25F::set_tf(std::uint64_t field_n, double k, std::vector<double> b, std::vector<double> w) {
    check_weighting_inputs(field_n, b, w);
    const std::uint64_t n = doc_n_;
    std::vector<const FreqStore*> fields;
    for (std::uint64_t i = 0; i < field_n; ++i) fields.push_back(&field_freq_[i]);
    std::uint64_t largest_count = 0;
    std::vector<std::uint64_t> offsets = merged_offsets(fields, field_df_, n, vocabulary_.size(), largest_count);
    built_counts_ = MergedFields<std::uint16_t>();
    built_presence_ = MergedFields<std::uint8_t>();
    // An update edits these fields; past two-byte counts, or over the first
    // fields alone, it weighs from scratch.
    const bool kept = field_n == field_freq_.size();
    if (!counts) {
        MergedFields<std::uint8_t> merged =
            merged_fields<std::uint8_t>(fields, field_df_, n, std::move(offsets), AsPresence());
        weigh_merged(merged, field_n, k, b, w, nullptr);
        if (kept) built_presence_ = std::move(merged);
    } else if (largest_count <= 0xFFFF) {
        MergedFields<std::uint16_t> merged =
            merged_fields<std::uint16_t>(fields, field_df_, n, std::move(offsets), AsCount<std::uint16_t>());
        weigh_merged(merged, field_n, k, b, w, nullptr);
        if (kept) built_counts_ = std::move(merged);
    } else {
        weigh_merged(merged_fields<double>(fields, field_df_, n, std::move(offsets), AsCount<double>()), field_n, k,
                     b, w, nullptr);
    }
}

template <class Count>
void BM25F::weigh_merged(const MergedFields<Count>& merged, std::size_t field_n, double k,
                         const std::vector<double>& b, const std::vector<double>& w,
                         std::shared_ptr<std::vector<double>> weights) {
    built_store_.reset();
    if (!weights) weights = std::make_shared<std::vector<double>>();
    const std::uint64_t n = doc_n_;
    std::vector<FieldTerms> terms(field_n);
    for (std::uint64_t i = 0; i < field_n; ++i) {
        FieldTerms& field = terms[i];
        field.present.resize(n);
        field.absent.resize(n);
        for (std::uint64_t d = 0; d < n; ++d) {
            const double dl = static_cast<double>(field_dl[i][d]);
            field.present[d] = field_weight(1.0, w[i], dl, b[i], field_avgdl[i]);
            field.absent[d] = field_weight(0.0, w[i], dl, b[i], field_avgdl[i]);
        }
        if (counts) {
            field.norm.resize(n);
            for (std::uint64_t d = 0; d < n; ++d)
                field.norm[d] = field_norm(static_cast<double>(field_dl[i][d]), b[i], field_avgdl[i]);
        }
        field.absent_rule = make_absent_rule(field.absent);
    }
    std::vector<FieldValues> values(field_n);
    for (std::uint64_t i = 0; i < field_n; ++i)
        values[i] = {terms[i].present.data(), terms[i].norm.data(), terms[i].absent.data(), w[i]};
    constexpr bool kCounts = !std::is_same_v<Count, std::uint8_t>;
    auto value = [](const FieldValues& field, Count count, DocId doc) { return field_value<kCounts>(field, count, doc); };

    const Postings& postings = merged.postings;
    const std::size_t entries = postings.docs->size();
    // Grown without copying the old weights, which are all written over.
    if (weights->capacity() < entries) {
        weights->clear();
        weights->reserve(with_update_room(entries));
    }
    weights->resize(entries);
    const DocId* const doc_at = postings.docs->data();
    double* const weight_at = weights->data();
    // Each term's set of holding fields, and what each set shares: its
    // absent rule and the weights of entries its fields hold at most once.
    std::vector<FieldSet> sets;
    const std::vector<std::uint32_t> set_of = field_sets(field_df_, vocabulary_.size(), field_n, postings, sets);
    for (FieldSet& set : sets) {
        set.rule = absent_rule_for(terms, set.fields, k);
        set.held_once = held_once_weights<Count>(set, values, n, k);
    }
    std::vector<TermColumn> columns;
    for (TermId id = 0; id < vocabulary_.size(); ++id) {
        if (set_of[id] == kNoFieldSet) continue;
        const FieldSet& set = sets[set_of[id]];
        const std::vector<std::uint32_t>& term_fields = set.fields;
        const std::size_t begin = postings.begin(id);
        const std::size_t end = postings.end(id);
        if (term_fields.size() == 1) {
            const FieldValues one = values[term_fields[0]];
            const Count* const count_one = merged.counts[term_fields[0]].data();
            if (!set.held_once.empty()) {
                const double* const held = set.held_once[0].data();
                for (std::size_t e = begin; e < end; ++e)
                    weight_at[e] = count_one[e] == Count(1) ? held[doc_at[e]]
                                                            : saturate(value(one, count_one[e], doc_at[e]), k);
            } else {
                for (std::size_t e = begin; e < end; ++e)
                    weight_at[e] = saturate(value(one, count_one[e], doc_at[e]), k);
            }
        } else if (term_fields.size() == 2) {
            // The commonest case: the second field's value plus the first's.
            const FieldValues one = values[term_fields[0]];
            const FieldValues two = values[term_fields[1]];
            const Count* const count_one = merged.counts[term_fields[0]].data();
            const Count* const count_two = merged.counts[term_fields[1]].data();
            if (!set.held_once.empty()) {
                const double* const held[3] = {set.held_once[0].data(), set.held_once[1].data(),
                                               set.held_once[2].data()};
                for (std::size_t e = begin; e < end; ++e) {
                    const DocId doc = doc_at[e];
                    const int pattern = held_once_pattern(count_one[e], count_two[e]);
                    weight_at[e] = pattern >= 0 ? held[pattern][doc]
                                                : saturate(value(two, count_two[e], doc) + value(one, count_one[e], doc), k);
                }
            } else {
                for (std::size_t e = begin; e < end; ++e) {
                    const DocId doc = doc_at[e];
                    weight_at[e] = saturate(value(two, count_two[e], doc) + value(one, count_one[e], doc), k);
                }
            }
        } else {
            // Field sums in ascending field order: each new field's value plus the sum.
            for (std::size_t e = begin; e < end; ++e) {
                const DocId doc = doc_at[e];
                double sum = value(values[term_fields[0]], merged.counts[term_fields[0]][e], doc);
                for (std::size_t f = 1; f < term_fields.size(); ++f)
                    sum = value(values[term_fields[f]], merged.counts[term_fields[f]][e], doc) + sum;
                weight_at[e] = saturate(sum, k);
            }
        }
        columns.push_back({id, begin, end, set.rule});
    }
    auto listed = std::make_shared<ListedStore>();
    listed->docs = std::make_shared<const SharedArray<DocId>>(postings.docs);
    listed->weights = SharedArray<double>(std::move(weights));
    const std::vector<ListedSummary> summaries = build_block_maxima_and_summaries(*listed, postings.offsets);
    if (!summaries.empty())
        for (TermColumn& column : columns) column.summary = &summaries[column.id];
    store_columns(n, listed, columns);
    built_store_ = std::move(listed);
}

template <class Count>
void BM25F::edit_merged(MergedFields<Count>& built, const std::vector<DocumentEdit>& edits) {
    const DocumentEdit& edit = edits[0];
    // tf's store goes first: the kept documents are then the model's alone
    // and edited where they are (a copy of the model shares them, and is
    // copied from instead).
    tf_.clear();
    std::shared_ptr<std::vector<double>> weights;
    if (built_store_.use_count() == 1) weights = built_store_->weights.sole_vector();
    built_store_.reset();
    std::shared_ptr<std::vector<DocId>> docs_in_place =
        built.postings.docs.use_count() == 1 ? built.postings.docs : nullptr;
    const std::vector<std::uint64_t> old_offsets = std::move(built.postings.offsets);
    const std::shared_ptr<const std::vector<DocId>> old_docs_owner = built.postings.docs;
    const DocId* const old_docs = old_docs_owner->data();
    Postings added;
    if (edit.removed != nullptr) {
        // Each field's counts first, while the old documents still say which
        // entries go (a removal reads neither the new postings nor the added
        // ones); then the documents themselves.
        for (std::vector<Count>& counts : built.counts)
            if (!edit_parallel_in_place(counts, old_offsets, old_docs, edit, built.postings, added,
                                        static_cast<const Count*>(nullptr)))
                throw std::logic_error("The kept field counts do not match their documents.");
        built.postings = edited_postings(old_offsets, old_docs, edit, vocabulary_.size(), added, docs_in_place);
    } else {
        std::vector<const FreqStore*> added_fields;
        for (const DocumentEdit& field_edit : edits) added_fields.push_back(field_edit.added);
        const std::size_t added_docs = added_fields[0]->doc_count();
        const FreqStore merged_store = merged_documents(added_fields, field_df_, added_docs, vocabulary_.size());
        const DocumentEdit merged_edit(edit.old_doc_count, merged_store);
        built.postings =
            edited_postings(old_offsets, old_docs, merged_edit, vocabulary_.size(), added, docs_in_place);
        using ToCount = std::conditional_t<std::is_same_v<Count, std::uint8_t>, AsPresence, AsCount<Count>>;
        const MergedFields<Count> added_merged =
            merged_fields<Count>(added_fields, field_df_, added_docs, added.offsets, ToCount());
        // An addition reads only the old offsets and the added entries.
        for (std::size_t field = 0; field < built.counts.size(); ++field) {
            std::vector<Count>& counts = built.counts[field];
            const Count* const added_counts = added_merged.counts[field].data();
            if (!edit_parallel_in_place(counts, old_offsets, old_docs, merged_edit, built.postings, added, added_counts))
                counts = edited_parallel(old_offsets, old_docs, counts.data(), merged_edit, built.postings, added,
                                         added_counts);
        }
    }
    weigh_merged(built, built.counts.size(), k, b, w, std::move(weights));
}

void BM25F::edit_built_fields(const std::vector<DocumentEdit>& edits) {
    if (counts)
        edit_merged(built_counts_, edits);
    else
        edit_merged(built_presence_, edits);
}

void BM25F::set_idf() {
    const double log_documents_plus_one = std::log(static_cast<double>(static_cast<std::uint64_t>(doc_n_ + 1)));
    CountLogs log_of_fields(0.5);
    total_df_.for_each([&](TermId id, double fields) { idf_.set(id, log_documents_plus_one - log_of_fields(fields)); });
}

std::vector<std::vector<Record>> BM25F::get_topk_docs_allowed(const TokenBatch& queries, const std::vector<Record>& docs,
                                                      std::uint64_t n, const AllowMask* allow) {
    std::vector<std::vector<Record>> result;
    for_each_top(queries, n, TopNStrategy::automatic, [&](bool, std::vector<double>&, std::vector<std::uint64_t>& indices) {
        std::vector<Record> selected;
        selected.reserve(indices.size());
        for (const std::uint64_t index : indices) {
            if (index >= docs.size())
                throw std::out_of_range("Parameter 'docs' holds " + std::to_string(docs.size()) +
                                        " records, but document " + std::to_string(index) + " was selected.");
            selected.push_back(docs[index]);
        }
        result.push_back(std::move(selected));
    }, allow);
    return result;
}

void BM25F::set_field_freq(const CountsPerField& field_freq) {
    forget_fit();
    store_field_freq(field_freq);
}

template <class FieldCounts>
void BM25F::store_field_freq(const FieldCounts& field_freq) {
    std::vector<FreqStore> fields;
    fields.reserve(field_freq.size());
    for (const auto& counts : field_freq) fields.push_back(counts_from(counts));
    field_freq_ = std::move(fields);
}

std::optional<ModelRecord> BM25F::save_record() {
    const TermNames names = vocabulary_.names();
    ModelRecord record;
    record.emplace_back("k", k);
    record.emplace_back("b", b);
    record.emplace_back("w", w);
    record.emplace_back("doc_n", doc_n_);
    record.emplace_back("field_dl", field_dl);
    record.emplace_back("field_avgdl", field_avgdl);
    record.emplace_back("field_freq", FieldFreqCopy{names, field_freq_});
    record.emplace_back("field_df", FieldTermValuesCopy{names, field_df_});
    record.emplace_back("total_df", TermValuesCopy{names, total_df_});
    record.emplace_back("tf", WeightTableCopy{names, tf_});
    record.emplace_back("idf", TermValuesCopy{names, idf_});
    add_options(record);
    return record;
}

std::vector<FileKey> BM25F::file_keys() {
    using Lengths = std::vector<std::vector<std::uint64_t>>;
    std::vector<FileKey> keys;
    keys.push_back(file_key<double>("k", [this](double value) { k = value; }));
    keys.push_back(file_key<std::vector<double>>("b", [this](std::vector<double>&& value) { b = std::move(value); }));
    keys.push_back(file_key<std::vector<double>>("w", [this](std::vector<double>&& value) { w = std::move(value); }));
    keys.push_back(file_key<Lengths>("field_dl", [this](Lengths&& value) { field_dl = std::move(value); }));
    keys.push_back(file_key<std::vector<double>>("field_avgdl",
                                                 [this](std::vector<double>&& value) { field_avgdl = std::move(value); }));
    keys.push_back(file_key<std::uint64_t>("doc_n", [this](std::uint64_t n) { doc_n_ = n; }));
    keys.push_back(file_key<OrderedCountsPerField>("field_freq", [this](OrderedCountsPerField&& value) { store_field_freq(value); }));
    keys.push_back(table_key("total_df", total_df_));
    keys.push_back(file_key<std::vector<TermTableInput>>("field_df", [this](std::vector<TermTableInput>&& tables) {
        std::vector<TermValues> field_df;
        for (const TermTableInput& table : tables) field_df.push_back(table_from(table));
        field_df_ = std::move(field_df);
    }));
    keys.push_back(tf_key());
    keys.push_back(table_key("idf", idf_));
    return keys;
}

std::size_t BM25F::memory_usage() const {
    std::size_t bytes = Base::memory_usage() + total_df_.memory_bytes() + b.capacity() * sizeof(double) +
                        w.capacity() * sizeof(double) + field_avgdl.capacity() * sizeof(double);
    for (const auto& lengths : field_dl) bytes += lengths.capacity() * sizeof(std::uint64_t);
    for (const TermValues& table : field_df_) bytes += table.memory_bytes();
    for (const FreqStore& freq : field_freq_) bytes += freq.memory_bytes();
    // The kept documents are tf's, counted with it.
    auto kept_bytes = [&bytes](const auto& fields) {
        bytes += fields.postings.offsets.capacity() * sizeof(std::uint64_t);
        for (const auto& counts : fields.counts) bytes += counts.capacity() * sizeof(counts[0]);
    };
    kept_bytes(built_counts_);
    kept_bytes(built_presence_);
    return bytes;
}

void BM25F::forget_fit() {
    Base::forget_fit();
    built_counts_ = MergedFields<std::uint16_t>();
    built_presence_ = MergedFields<std::uint8_t>();
}

// The per-field tables are written one set of arrays per field, named by the
// field's index; "field_counts" holds how many of each there are, since
// Python may give field_dl, field_df and field_freq different lengths.
void BM25F::save_arrays(IndexFileWriter& file) {
    Base::save_arrays(file);
    file.add_owned("parameters", std::vector<double>{k});
    file.add_view("b", b);
    file.add_view("w", w);
    file.add_view("field_avgdl", field_avgdl);
    std::vector<std::uint64_t> lengths_offsets{0};
    std::vector<std::uint64_t> lengths;
    for (const auto& field : field_dl) {
        lengths.insert(lengths.end(), field.begin(), field.end());
        lengths_offsets.push_back(lengths.size());
    }
    file.add_owned("field_dl.offsets", std::move(lengths_offsets));
    file.add_owned("field_dl", std::move(lengths));
    file.add_owned("field_counts", std::vector<std::uint64_t>{field_df_.size(), field_freq_.size()});
    write_term_values(file, "total_df", total_df_);
    for (std::size_t i = 0; i < field_df_.size(); ++i) write_term_values(file, "field_df." + std::to_string(i), field_df_[i]);
    for (std::size_t i = 0; i < field_freq_.size(); ++i) write_freq(file, "field_freq." + std::to_string(i), field_freq_[i]);
}

void BM25F::load_arrays(const IndexFileReader& file) {
    Base::load_arrays(file);
    const std::size_t terms = vocabulary_.size();
    k = file.scalar<double>("parameters");
    b = file.vector<double>("b");
    w = file.vector<double>("w");
    field_avgdl = file.vector<double>("field_avgdl");
    const std::vector<std::uint64_t> lengths_offsets = file.vector<std::uint64_t>("field_dl.offsets");
    const std::vector<std::uint64_t> lengths = file.vector<std::uint64_t>("field_dl");
    if (lengths_offsets.empty()) throw std::invalid_argument("Index file: array 'field_dl.offsets' is empty.");
    check_offsets(lengths_offsets, lengths_offsets.size() - 1, lengths.size(), "field_dl.offsets");
    field_dl.clear();
    for (std::size_t i = 0; i + 1 < lengths_offsets.size(); ++i)
        field_dl.emplace_back(lengths.begin() + static_cast<std::ptrdiff_t>(lengths_offsets[i]),
                              lengths.begin() + static_cast<std::ptrdiff_t>(lengths_offsets[i + 1]));
    const ArrayView<std::uint64_t> counts = file.array<std::uint64_t>("field_counts");
    if (counts.size() != 2) throw std::invalid_argument("Index file: array 'field_counts' must hold 2 values.");
    total_df_ = read_term_values(file, "total_df", terms);
    // Each field's arrays must be present: a lying count fails at the first missing one.
    field_df_.clear();
    for (std::uint64_t i = 0; i < counts[0]; ++i)
        field_df_.push_back(read_term_values(file, "field_df." + std::to_string(i), terms));
    field_freq_.clear();
    for (std::uint64_t i = 0; i < counts[1]; ++i)
        field_freq_.push_back(read_freq(file, "field_freq." + std::to_string(i), terms));
}

void BM25F::describe(IndexMetadata& metadata) {
    Base::describe(metadata);
    metadata["k"] = metadata_number(k);
    metadata["b"] = metadata_numbers(b);
    metadata["w"] = metadata_numbers(w);
}

}  // namespace rankvane
