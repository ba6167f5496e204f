/*
 * Fits BM25 weights in which a term has its own k, searched for from its document frequency and
 * the summed logs of its normalised counts. A fit has two stages: add_log_sums totals the logs per
 * term id, then weigh_from_log_sums finds each k, weighs the postings and stores them with a rule
 * for documents lacking the term. The split lets shards hand running sums along through
 * continue_log_sums before weigh_shard uses the totals. The tuned values stay in optk_set_ and are
 * saved with the parameters.
 */
#include "model/BM25T.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>

#include "index/StoredTables.h"
#include "model/Errors.h"

namespace rankvane {

namespace {

// The search reads the term's document frequency only when it gets that far,
// so `read_df` is called lazily.
template <class ReadDf>
double search_optimal_k(double k, double sum_log_c, double eps, std::uint32_t max_iter, ReadDf read_df) {
    if (max_iter == 0) return k;
    double alpha = 1.0;
    // A full step must be shorter than the last full step taken, and the first one shorter than
    // the starting k.
    double upper_bound = k;
    std::uint32_t i = 0;
    while (i < max_iter) {
        double g_value;
        double g_prime;
        // The formula divides by k - 1, so k at or below 1 takes the other branch; its zero slope
        // then ends the search for a positive eps, before read_df is called.
        if (k > 1) {
            g_value = (k / (k - 1)) * std::log(k);
            g_prime = ((k - 1) - std::log(k)) / ((k - 1) * (k - 1));
        } else {
            g_value = k;
            g_prime = 0;
        }
        if (std::fabs(g_prime) < eps) return k;
        const double target = (1 + sum_log_c) / read_df();
        const double f_value = (g_value - target) * (g_value - target);
        const double f_prime = 2 * (g_value - target) * g_prime;
        // Signed on purpose: below the target the search stops here.
        if (f_prime < eps) return k;
        // Newton step on the squared gap between g and the target. From k = 2 with sum_log_c 0 and
        // df 1, g is 1.386 and the target 1, so the step is 0.149 / 0.237, about 0.63, and k
        // becomes about 1.37.
        const double step = f_value / f_prime;
        const double k_new = k - step;
        if (std::fabs(k_new - k) < eps) return k_new;
        ++i;
        if (std::fabs(k_new - k) < upper_bound) {
            upper_bound = std::fabs(k_new - k);
            k = k_new;
        } else {
            alpha /= 2;  // never reset: later damped steps shrink further
            k = k - alpha * step;
        }
    }
    return k;
}

inline double bm25t_weight(double x, double norm, double optk) { return (x * (1 + optk)) / (norm * optk + x); }

// Keys compare by bit pattern because doubles would treat 0.0 and -0.0 as equal, and NaN has no
// place in a map's ordering.
inline std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Absent weights 0 * (1 + optk) / (norm * optk + 0) are +-0 or NaN; which one
// depends on optk only through this class (barring underflow of norm * optk).
int optk_class(double optk) {
    if (std::isnan(optk)) return 0;
    if (std::isinf(optk)) return optk > 0 ? 1 : 2;
    // -0.0 == 0 holds, so only signbit separates the two zeros.
    if (optk == 0) return std::signbit(optk) ? 4 : 3;
    return optk > 0 ? 5 : 6;
}

}  // namespace

void BM25T::set_model(CountedCorpus corpus, double k, double b, double eps, std::uint32_t max_iter) {
    this->max_iter = max_iter;
    this->eps = eps;
    this->k = k;
    this->b = b;
    // Weighing only sets entries for terms in df_, so values from an earlier fit could otherwise
    // linger under ids of the new vocabulary.
    optk_set_.clear();
    fit(std::move(corpus), [this] { Base::set_idf(); }, [=] { set_tf(k, b, eps, max_iter); });
}

double BM25T::compute_optimal_k(const std::string& word, double k, double sum_log_c, double eps,
                                std::uint32_t max_iter) const {
    // The lookup result is checked only inside the lambda: an unknown word throws once the search
    // needs its df, while a search that ends earlier just returns k.
    const TermId id = vocabulary_.find(word);
    return search_optimal_k(k, sum_log_c, eps, max_iter, [&]() {
        // Never enter an unknown word into df: that would corrupt the statistics.
        if (id == kNoTerm || !df_.contains(id)) throw UnknownTerm(word);
        return df_.get(id);
    });
}

// Weighs with the arguments and leaves the members k, b, eps and max_iter alone; weigh_shard, in
// contrast, reads the members.
void BM25T::set_tf(double k, double b, double eps, std::uint32_t max_iter) {
    const std::uint64_t n = documents_to_weight();
    const Postings postings = presence_postings(freq_, n);
    // An empty vector tells both stages to treat each posting as a presence of 1.
    const std::vector<double> entry_counts = counts ? posting_counts(freq_, postings, n) : std::vector<double>();
    std::vector<double> sums(vocabulary_.size(), 0.0);
    add_log_sums(postings, entry_counts, avgdl, b, sums);
    weigh_from_log_sums(postings, entry_counts, k, b, eps, max_iter, sums);
}

// Per term, in document order, the log of each posting's normalised presence
// (or count) where positive, added to sums[id]: a fit starts from zero, a
// shard continues the sums the shards before it hand on. The normalisation is
// written in its own operation order, not the weight's.
void BM25T::add_log_sums(const Postings& postings, const std::vector<double>& entry_counts, double avgdl, double b,
                         std::vector<double>& sums) const {
    const std::uint64_t n = documents_to_weight();
    const std::vector<DocId>& docs = *postings.docs;
    std::vector<double> log_presence(n);
    std::vector<std::uint8_t> adds_log(n);
    // Without counts, all postings of a document share one normalised presence, so its log is
    // taken once here and reused per term.
    for (std::uint64_t d = 0; d < n; ++d) {
        const double dl = static_cast<double>(dl_[d]);
        const double v = 1.0 / ((dl / avgdl) * b + (1 - b));
        // Zero, negative and NaN values all fail this test and add nothing to the sum.
        adds_log[d] = v > 0;
        log_presence[d] = adds_log[d] ? std::log(v) : 0.0;
    }
    // With counts, the normalised count of each posting enters the sum, so
    // its log is taken per posting.
    auto add_counted = [&](std::size_t e, double& sum_log_c) {
        const double dl = static_cast<double>(dl_[docs[e]]);
        const double v = entry_counts[e] / ((dl / avgdl) * b + (1 - b));
        if (v > 0) sum_log_c += std::log(v);
    };
    const bool counted = !entry_counts.empty();
    for (std::size_t id = 0; id < sums.size(); ++id) {
        // Each log is added onto the incoming sum rather than to a subtotal, since (s + a) + b and
        // s + (a + b) can round differently; shards continued in document order thus repeat the
        // additions of a single pass.
        double sum_log_c = sums[id];
        for (std::size_t e = postings.begin(static_cast<TermId>(id)); e < postings.end(static_cast<TermId>(id)); ++e) {
            if (counted)
                add_counted(e, sum_log_c);
            else if (adds_log[docs[e]])
                sum_log_c += log_presence[docs[e]];
        }
        sums[id] = sum_log_c;
    }
}

// optk_set and tf from each term's sum_log_c (sums by term id).
void BM25T::weigh_from_log_sums(const Postings& postings, const std::vector<double>& entry_counts, double k, double b,
                                double eps, std::uint32_t max_iter, const std::vector<double>& sums) {
    const std::uint64_t n = documents_to_weight();
    const std::vector<DocId>& docs = *postings.docs;
    const double avgdl = this->avgdl;
    std::vector<double> weight_norm(n);
    // Tracks the smallest finite nonzero norm, the first to underflow when multiplied by a small
    // optk. Infinity, if there is none, passes the later test.
    double smallest_norm = std::numeric_limits<double>::infinity();
    for (std::uint64_t d = 0; d < n; ++d) {
        const double dl = static_cast<double>(dl_[d]);
        weight_norm[d] = (dl * b) / avgdl + (1 - b);
        if (std::isfinite(weight_norm[d]) && weight_norm[d] != 0)
            smallest_norm = std::min(smallest_norm, std::fabs(weight_norm[d]));
    }

    // Evaluates the weight at a count of 0 for all n documents, which is why terms share the
    // resulting rule where they can.
    auto absent_rule_of = [&](double optk) {
        std::vector<double> absent(n);
        for (std::uint64_t d = 0; d < n; ++d) absent[d] = bm25t_weight(0.0, weight_norm[d], optk);
        return make_absent_rule(absent);
    };
    std::map<std::pair<std::uint64_t, int>, std::shared_ptr<const AbsentRule>> rules;
    auto shared_absent_rule = [&](double optk) {
        const int cls = optk_class(optk);
        // If the product underflows to 0, a weight becomes 0 / 0, NaN, instead of a zero, and the
        // class no longer decides the outcome. With norm and optk both 1e-200 this happens, so
        // such a term gets its own rule outside the cache.
        if ((cls == 5 || cls == 6) && !(smallest_norm * std::fabs(optk) != 0)) return absent_rule_of(optk);
        // The numerator's sign matters besides the class: optk -0.5 and -2 are both class 6, but
        // 0.0 * 0.5 is 0.0 and 0.0 * -1 is -0.0.
        const auto key = std::make_pair(bits_of(0.0 * (1 + optk)), cls);
        auto found = rules.find(key);
        if (found != rules.end()) return found->second;
        return rules.emplace(key, absent_rule_of(optk)).first->second;
    };

    const bool counted = !entry_counts.empty();
    std::vector<TermColumn> columns;
    std::vector<double> weights(docs.size(), 0.0);
    // Only terms in df_ get a k and a column; postings of other ids keep weight 0.0 and belong to
    // no column.
    df_.for_each([&](TermId id, double) {
        const double sum_log_c = id < sums.size() ? sums[id] : 0.0;
        const double optk = search_optimal_k(k, sum_log_c, eps, max_iter, [&]() { return df_.get(id); });
        optk_set_.set(id, optk);
        for (std::size_t e = postings.begin(id); e < postings.end(id); ++e)
            weights[e] = bm25t_weight(counted ? entry_counts[e] : 1.0, weight_norm[docs[e]], optk);
        columns.push_back({id, postings.begin(id), postings.end(id), shared_absent_rule(optk)});
    });

    auto listed = std::make_shared<ListedStore>();
    // weights[e] belongs to docs[e], and the columns' begin and end index both arrays, so neither
    // may be reordered alone.
    listed->docs = std::make_shared<const SharedArray<DocId>>(postings.docs);
    listed->weights = std::move(weights);
    // Runs once the weights are in place and before the store is moved away.
    build_block_maxima(*listed);
    store_columns(n, std::move(listed), columns);
}

std::optional<ModelRecord> BM25T::save_record() {
    ModelRecord record;
    record.emplace_back("k", k);
    record.emplace_back("b", b);
    record.emplace_back("eps", eps);
    record.emplace_back("max_iter", max_iter);
    record.emplace_back("optk_set", copy_of(optk_set_));
    add_statistics(record, true);
    add_options(record);
    return record;
}

// Key names must match those in save_record. The setters capture this and write straight into the
// model, so the keys must not outlive it.
std::vector<FileKey> BM25T::file_keys() {
    std::vector<FileKey> keys;
    keys.push_back(file_key<double>("k", [this](double value) { k = value; }));
    keys.push_back(file_key<double>("b", [this](double value) { b = value; }));
    keys.push_back(file_key<double>("eps", [this](double value) { eps = value; }));
    keys.push_back(file_key<std::uint32_t>("max_iter", [this](std::uint32_t value) { max_iter = value; }));
    keys.push_back(table_key("optk_set", optk_set_));
    add_statistics_keys(keys, true);
    return keys;
}

std::size_t BM25T::memory_usage() const { return Base::memory_usage() + optk_set_.memory_bytes(); }

// Parameters in file order: k, b, eps (max_iter apart, as an integer).
void BM25T::save_arrays(IndexFileWriter& file) {
    Base::save_arrays(file);
    file.add_owned("parameters", std::vector<double>{k, b, eps});
    file.add_owned("max_iter", std::vector<std::uint32_t>{max_iter});
    write_term_values(file, "optk_set", optk_set_);
}

void BM25T::load_arrays(const IndexFileReader& file) {
    // The base goes first because reading optk_set below needs vocabulary_.size().
    Base::load_arrays(file);
    const std::vector<double> values = file.vector<double>("parameters");
    // Checked before indexing; the order k, b, eps is the one save_arrays writes.
    if (values.size() != 3)
        throw std::invalid_argument("Index file: array 'parameters' holds " + std::to_string(values.size()) +
                                    " values, but BM25T has 3 (k, b, eps).");
    k = values[0];
    b = values[1];
    eps = values[2];
    max_iter = file.scalar<std::uint32_t>("max_iter");
    optk_set_ = read_term_values(file, "optk_set", vocabulary_.size());
}

void BM25T::describe(IndexMetadata& metadata) {
    Base::describe(metadata);
    metadata["k"] = metadata_number(k);
    metadata["b"] = metadata_number(b);
    metadata["eps"] = metadata_number(eps);
    metadata["max_iter"] = std::to_string(max_iter);
}

}  // namespace rankvane

// ---- sharded fits ----

namespace rankvane {

namespace {

// The term ids of corpus.terms in this model's vocabulary (kNoTerm where absent).
std::vector<TermId> ids_of(const Vocabulary& vocabulary, const std::vector<std::string>& terms) {
    std::vector<TermId> ids(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) ids[i] = vocabulary.find(terms[i]);
    return ids;
}

// The corpus's per-term values placed at this shard's term ids (0.0 for the
// shard's terms the corpus lacks).
std::vector<double> by_term_id(const std::vector<TermId>& ids, const std::vector<double>& values,
                               std::size_t vocabulary_size) {
    // With ids {2, kNoTerm, 0}, values {5, 7, 9} and size 3, the result is {9, 0, 5}.
    std::vector<double> by_id(vocabulary_size, 0.0);
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] != kNoTerm) by_id[ids[i]] = values[i];
    return by_id;
}

}  // namespace

// Takes sums in the order of corpus.terms, moves them to this shard's term ids, adds its logs and
// moves them back. It normalises by the corpus's avgdl, not the shard's, and with the member b,
// which must therefore agree across shards.
void BM25T::continue_log_sums(const CorpusStatistics& corpus, std::vector<double>& sums) const {
    if (corpus.avgdl.size() != 1 || sums.size() != corpus.terms.size())
        throw std::invalid_argument("continue_log_sums takes one avgdl and one running sum per corpus term.");
    const std::uint64_t n = documents_to_weight();
    const Postings postings = presence_postings(freq_, n);
    const std::vector<double> entry_counts = counts ? posting_counts(freq_, postings, n) : std::vector<double>();
    const std::vector<TermId> ids = ids_of(vocabulary_, corpus.terms);
    std::vector<double> sum_of_term = by_term_id(ids, sums, vocabulary_.size());
    add_log_sums(postings, entry_counts, corpus.avgdl[0], b, sum_of_term);
    // Terms this shard lacks keep their incoming sum for the next shard.
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] != kNoTerm) sums[i] = sum_of_term[ids[i]];
}

// set_tf with each term's sum_log_c taken from `sums`, the corpus's, instead
// of the shard's own documents.
void BM25T::check_log_sums(const CorpusStatistics& corpus, const std::vector<double>& sums) const {
    // by_term_id reads sums at positions of corpus.terms, so a shorter vector would be read past
    // its end.
    if (sums.size() != corpus.terms.size())
        throw std::invalid_argument("weigh_shard takes one sum_log_c per corpus term.");
}

void BM25T::forget_weights() {
    Base::forget_weights();
    // The tuned k values were derived along with the weights and go stale with them.
    optk_set_.clear();
}

// The corpus supplies only the term order for sums here: avgdl and df_ are read from the model, so
// they must hold the corpus-wide values beforehand.
void BM25T::weigh_shard(const CorpusStatistics& corpus, const std::vector<double>& sums) {
    check_log_sums(corpus, sums);
    const std::uint64_t n = documents_to_weight();
    const Postings postings = presence_postings(freq_, n);
    const std::vector<double> entry_counts = counts ? posting_counts(freq_, postings, n) : std::vector<double>();
    const std::vector<double> sum_of_term =
        by_term_id(ids_of(vocabulary_, corpus.terms), sums, vocabulary_.size());
    weigh_from_log_sums(postings, entry_counts, k, b, eps, max_iter, sum_of_term);
}

}  // namespace rankvane
