#include "model/BM25F.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>

#include "index/StoredTables.h"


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
    std::vector<FieldPostings> fields(field_n);
    bool small = true;
    for (std::uint64_t i = 0; i < field_n; ++i) {
        FieldPostings& field = fields[i];
        field.postings = build_postings(field_freq_[i], n, vocabulary_.size());
        if (!counts) continue;
        field.counts = posting_small_counts(field_freq_[i], field.postings, n);
        if (field.counts.empty() && !field.postings.docs->empty()) {
            field.large_counts = posting_counts(field_freq_[i], field.postings, n);
            small = false;
        }
    }
    weigh_fields(fields, k, b, w);
    // An update edits these postings; past two-byte counts, or over the first
    // fields alone, it weighs from scratch.
    if (small && field_n == field_freq_.size())
        built_fields_ = std::move(fields);
    else
        built_fields_.clear();
}

void BM25F::weigh_fields(const std::vector<FieldPostings>& fields, double k, const std::vector<double>& b,
                         const std::vector<double>& w) {
    // The last weighing's arrays, when nothing else holds them any more,
    // take the new entries: an update then writes over pages it has rather
    // than faulting in fresh ones.
    std::shared_ptr<std::vector<DocId>> docs;
    std::shared_ptr<std::vector<double>> weights;
    if (tf_.size() == 0 && built_store_.use_count() == 1 && built_store_->docs.use_count() == 1) {
        docs = built_store_->docs->sole_vector();
        weights = built_store_->weights.sole_vector();
    }
    built_store_.reset();
    if (!docs) docs = std::make_shared<std::vector<DocId>>();
    if (!weights) weights = std::make_shared<std::vector<double>>();
    const std::uint64_t field_n = fields.size();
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
    auto present_value = [&](std::uint64_t i, std::size_t p, DocId doc) {
        if (!counts) return terms[i].present[doc];
        const double count = fields[i].large_counts.empty() ? static_cast<double>(fields[i].counts[p])
                                                            : fields[i].large_counts[p];
        // field_weight, its divisor taken per document.
        return (count * w[i]) / terms[i].norm[doc];
    };

    std::vector<TermColumn> columns;
    // Room for every field's entries: the merged lists hold at most that
    // many, and are never copied to grow.
    std::size_t most_entries = 0;
    for (const FieldPostings& field : fields) most_entries += field.postings.docs->size();
    // Never grown in place, which would copy the old entries: a little room
    // spare lets the next additions fit.
    const std::size_t room = most_entries + most_entries / 32;
    if (docs->capacity() < most_entries) {
        docs->clear();
        docs->reserve(room);
    }
    if (weights->capacity() < most_entries) {
        weights->clear();
        weights->reserve(room);
    }
    docs->resize(most_entries);
    weights->resize(most_entries);
    // Written through: entries [0, filled) are the terms' so far.
    DocId* const doc_at = docs->data();
    double* const weight_at = weights->data();
    std::size_t filled = 0;
    std::vector<std::uint64_t> offsets(vocabulary_.size() + 1, 0);
    std::map<std::vector<std::uint32_t>, std::shared_ptr<const AbsentRule>> rules;
    std::vector<std::uint32_t> term_fields;
    std::vector<std::uint32_t> last_fields;
    std::shared_ptr<const AbsentRule> last_rule;
    std::vector<double> sums;
    std::vector<DocId> merged, merging;

    for (TermId id = 0; id < vocabulary_.size(); ++id) {
        offsets[id] = filled;
        term_fields.clear();
        for (std::uint32_t i = 0; i < field_n; ++i)
            if (field_df_[i].contains(id)) term_fields.push_back(i);
        if (term_fields.empty()) continue;

        // Documents where some field holds the term, ascending (each field's
        // list is, so they merge in one pass), and their weights.
        const std::size_t begin = filled;
        auto list_of = [&](std::uint32_t i) {
            const Postings& p = fields[i].postings;
            return std::pair<const DocId*, const DocId*>(p.docs->data() + p.begin(id), p.docs->data() + p.end(id));
        };
        if (term_fields.size() == 1) {
            // One field holds every document of the list.
            const auto [first, last] = list_of(term_fields[0]);
            const std::size_t p = fields[term_fields[0]].postings.begin(id);
            for (const DocId* at = first; at != last; ++at, ++filled) {
                doc_at[filled] = *at;
                weight_at[filled] = saturate(present_value(term_fields[0], p + (at - first), *at), k);
            }
        } else if (term_fields.size() == 2) {
            // The commonest case, merged and summed in one pass: the second
            // field's value plus the first's.
            const std::uint32_t one = term_fields[0];
            const std::uint32_t two = term_fields[1];
            const auto [first_one, last_one] = list_of(one);
            const auto [first_two, last_two] = list_of(two);
            const std::size_t p_one = fields[one].postings.begin(id);
            const std::size_t p_two = fields[two].postings.begin(id);
            const DocId* a = first_one;
            const DocId* c = first_two;
            while (a != last_one || c != last_two) {
                const bool in_one = a != last_one && (c == last_two || *a <= *c);
                const bool in_two = c != last_two && (a == last_one || *c <= *a);
                const DocId doc = in_one ? *a : *c;
                const double value_one = in_one ? present_value(one, p_one + (a - first_one), doc) : terms[one].absent[doc];
                const double value_two = in_two ? present_value(two, p_two + (c - first_two), doc) : terms[two].absent[doc];
                doc_at[filled] = doc;
                weight_at[filled] = saturate(value_two + value_one, k);
                ++filled;
                a += in_one;
                c += in_two;
            }
        } else {
            merged.clear();
            for (const std::uint32_t i : term_fields) {
                const auto [first, last] = list_of(i);
                merging.clear();
                std::set_union(merged.begin(), merged.end(), first, last, std::back_inserter(merging));
                merged.swap(merging);
            }
            std::copy(merged.begin(), merged.end(), doc_at + begin);
            filled += merged.size();
            const std::size_t end = filled;
            // Field sums in ascending field order: each new field's value plus the stored sum.
            sums.assign(end - begin, 0.0);
            for (std::size_t f = 0; f < term_fields.size(); ++f) {
                const std::vector<DocId>& present_docs = *fields[term_fields[f]].postings.docs;
                const FieldTerms& field = terms[term_fields[f]];
                std::size_t p = fields[term_fields[f]].postings.begin(id);
                const std::size_t p_end = fields[term_fields[f]].postings.end(id);
                for (std::size_t u = begin; u < end; ++u) {
                    const DocId doc = doc_at[u];
                    while (p < p_end && present_docs[p] < doc) ++p;
                    const bool present = p < p_end && present_docs[p] == doc;
                    const double value = present ? present_value(term_fields[f], p, doc) : field.absent[doc];
                    sums[u - begin] = f == 0 ? value : value + sums[u - begin];
                }
            }
            for (std::size_t u = begin; u < end; ++u) weight_at[u] = saturate(sums[u - begin], k);
        }
        const std::size_t end = filled;

        // Most terms share their fields with the term before.
        if (term_fields != last_fields || !last_rule) {
            auto found = rules.find(term_fields);
            if (found == rules.end()) found = rules.emplace(term_fields, absent_rule_for(terms, term_fields, k)).first;
            last_fields = term_fields;
            last_rule = found->second;
        }
        columns.push_back({id, begin, end, last_rule});
    }
    offsets[vocabulary_.size()] = filled;
    docs->resize(filled);
    weights->resize(filled);
    // Given back when the fields overlap much, at the price of a copy.
    if (docs->capacity() - filled > filled / 6) {
        docs->shrink_to_fit();
        weights->shrink_to_fit();
    }
    auto listed = std::make_shared<ListedStore>();
    listed->docs = std::make_shared<const SharedArray<DocId>>(std::move(docs));
    listed->weights = SharedArray<double>(std::move(weights));
    const std::vector<ListedSummary> summaries = build_block_maxima_and_summaries(*listed, offsets);
    if (!summaries.empty())
        for (TermColumn& column : columns) column.summary = &summaries[column.id];
    store_columns(n, listed, columns);
    built_store_ = std::move(listed);
}

void BM25F::set_idf() {
    const double documents_plus_one = static_cast<double>(static_cast<std::uint64_t>(doc_n_ + 1));
    total_df_.for_each([&](TermId id, double fields) {
        idf_.set(id, std::log(documents_plus_one) - std::log(0.5 + fields));
    });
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
    for (const FieldPostings& field : built_fields_)
        bytes += field.postings.offsets.capacity() * sizeof(std::uint64_t) +
                 field.postings.docs->capacity() * sizeof(DocId) + field.counts.capacity() * sizeof(std::uint16_t);
    return bytes;
}

void BM25F::forget_fit() {
    Base::forget_fit();
    built_fields_.clear();
    built_fields_.shrink_to_fit();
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
