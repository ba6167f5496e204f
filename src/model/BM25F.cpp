#include "model/BM25F.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

#include "python/ModelFile.h"

namespace py = pybind11;

namespace rankvane {

namespace {

inline double field_weight(double presence, double w, double dl, double b, double avgdl) {
    return (presence * w) / ((dl * b) / avgdl + (1 - b));
}

inline double saturate(double x, double k) { return ((1 + k) * x) / (k + x); }

inline std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Per field, the two per-document terms of the field sum: for a document
// whose field holds the term and for one whose field does not.
struct FieldTerms {
    Postings postings;
    std::vector<double> present;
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

void BM25F::set_model(const FieldCorpus& corpus, double k, std::vector<double> b, std::vector<double> w) {
    for (std::size_t i = 1; i < corpus.size(); ++i) {
        if (corpus[i].size() != corpus[0].size())
            throw std::invalid_argument("Field " + std::to_string(i) + " holds " + std::to_string(corpus[i].size()) +
                                        " documents, but field 0 holds " + std::to_string(corpus[0].size()) +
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

    for (const TokenBatch& field : corpus) {
        init(field);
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
    set_tf(corpus.size(), k, b, w);
    set_idf();
}

void BM25F::set_tf(std::uint64_t field_n, double k, std::vector<double> b, std::vector<double> w) {
    check_weighting_inputs(field_n, b, w);
    const std::uint64_t n = doc_n_;

    std::vector<FieldTerms> terms(field_n);
    for (std::uint64_t i = 0; i < field_n; ++i) {
        FieldTerms& field = terms[i];
        field.postings = build_postings(field_freq_[i], n, vocabulary_.size());
        field.present.resize(n);
        field.absent.resize(n);
        for (std::uint64_t d = 0; d < n; ++d) {
            const double dl = static_cast<double>(field_dl[i][d]);
            field.present[d] = field_weight(1.0, w[i], dl, b[i], field_avgdl[i]);
            field.absent[d] = field_weight(0.0, w[i], dl, b[i], field_avgdl[i]);
        }
        field.absent_rule = make_absent_rule(field.absent);
    }

    std::vector<TermColumn> columns;
    auto docs = std::make_shared<std::vector<DocId>>();
    std::vector<double> weights;
    std::map<std::vector<std::uint32_t>, std::shared_ptr<const AbsentRule>> rules;
    std::vector<std::uint32_t> fields;
    std::vector<double> sums;

    for (TermId id = 0; id < vocabulary_.size(); ++id) {
        fields.clear();
        for (std::uint32_t i = 0; i < field_n; ++i)
            if (field_df_[i].contains(id)) fields.push_back(i);
        if (fields.empty()) continue;

        // Documents where some field holds the term, ascending.
        const std::size_t begin = docs->size();
        for (const std::uint32_t i : fields) {
            const Postings& p = terms[i].postings;
            docs->insert(docs->end(), p.docs->begin() + p.begin(id), p.docs->begin() + p.end(id));
        }
        std::sort(docs->begin() + begin, docs->end());
        docs->erase(std::unique(docs->begin() + begin, docs->end()), docs->end());
        const std::size_t end = docs->size();

        // Field sums in ascending field order: each new field's value plus the stored sum.
        sums.assign(end - begin, 0.0);
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const FieldTerms& field = terms[fields[f]];
            const std::vector<DocId>& present_docs = *field.postings.docs;
            std::size_t p = field.postings.begin(id);
            const std::size_t p_end = field.postings.end(id);
            for (std::size_t u = begin; u < end; ++u) {
                const DocId doc = (*docs)[u];
                while (p < p_end && present_docs[p] < doc) ++p;
                const bool present = p < p_end && present_docs[p] == doc;
                const double value = present ? field.present[doc] : field.absent[doc];
                sums[u - begin] = f == 0 ? value : value + sums[u - begin];
            }
        }
        for (const double sum : sums) weights.push_back(saturate(sum, k));

        auto found = rules.find(fields);
        if (found == rules.end()) found = rules.emplace(fields, absent_rule_for(terms, fields, k)).first;
        columns.push_back({id, begin, end, found->second});
    }

    docs->shrink_to_fit();
    auto listed = std::make_shared<ListedStore>();
    listed->docs = std::move(docs);
    listed->weights = std::move(weights);
    store_columns(n, std::move(listed), columns);
}

void BM25F::set_idf() {
    const double documents_plus_one = static_cast<double>(static_cast<std::uint64_t>(doc_n_ + 1));
    total_df_.for_each([&](TermId id, double fields) {
        idf_.set(id, std::log(documents_plus_one) - std::log(0.5 + fields));
    });
}

std::vector<std::vector<Record>> BM25F::get_topk_docs(const Corpus& queries, const std::vector<Record>& docs,
                                                      std::uint64_t n) {
    std::vector<std::vector<Record>> result;
    for_each_top(queries, n, [&](std::vector<double>&, std::vector<std::uint64_t>& indices) {
        std::vector<Record> selected;
        selected.reserve(indices.size());
        for (const std::uint64_t index : indices) {
            if (index >= docs.size())
                throw std::out_of_range("Parameter 'docs' holds " + std::to_string(docs.size()) +
                                        " records, but document " + std::to_string(index) + " was selected.");
            selected.push_back(docs[index]);
        }
        result.push_back(std::move(selected));
    });
    return result;
}

void BM25F::set_field_freq(const CountsPerField& field_freq) {
    std::vector<FreqStore> fields;
    fields.reserve(field_freq.size());
    for (const CountsInput& counts : field_freq) fields.push_back(counts_from(counts));
    field_freq_ = std::move(fields);
}

void BM25F::save_model(const std::string& filepath) {
    write_pickled_dict(filepath, [&](py::dict& contents) {
        contents["k"] = py::float_(k);
        contents["b"] = py::cast(b);
        contents["w"] = py::cast(w);
        contents["doc_n"] = py::int_(doc_n_);
        contents["field_dl"] = py::cast(field_dl);
        contents["field_avgdl"] = py::cast(field_avgdl);
        contents["field_freq"] = to_python(FieldFreqView{&field_freq_, &vocabulary_});
        py::list field_df(field_df_.size());
        for (std::size_t i = 0; i < field_df_.size(); ++i) field_df[i] = table_to_python(field_df_[i]);
        contents["field_df"] = std::move(field_df);
        contents["total_df"] = table_to_python(total_df_);
        contents["tf"] = tf_to_python();
        contents["idf"] = table_to_python(idf_);
    });
}

void BM25F::load_model(const std::string& filepath) {
    const py::dict contents = read_pickled_dict(filepath);
    k = read_key<double>(contents, "k");
    b = read_key<std::vector<double>>(contents, "b");
    w = read_key<std::vector<double>>(contents, "w");
    field_dl = read_key<std::vector<std::vector<std::uint64_t>>>(contents, "field_dl");
    field_avgdl = read_key<std::vector<double>>(contents, "field_avgdl");
    doc_n_ = read_key<std::uint64_t>(contents, "doc_n");
    set_field_freq(read_key<CountsPerField>(contents, "field_freq"));
    load_table(contents, "total_df", total_df_);
    {
        const auto tables = read_key<std::vector<TermTableInput>>(contents, "field_df");
        std::vector<TermValues> field_df;
        for (const TermTableInput& table : tables) field_df.push_back(table_from(table));
        field_df_ = std::move(field_df);
    }
    load_tf(contents);
    load_table(contents, "idf", idf_);
}

}  // namespace rankvane
