// The core on its own, without Python: fit a model from counted corpora,
// query it by every top-n strategy, and check the results agree with the
// exhaustive scores under the total order.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <type_traits>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "index/Corpus.h"
#include "index/FreqStore.h"
#include "index/IndexFile.h"
#include "index/PackedEdit.h"
#include "index/PackedPostings.h"
#include "index/PackedStore.h"
#include "index/Parallel.h"
#include "index/WeightTable.h"
#include "model/CountLogs.h"
#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25F.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/TfIdf.h"
#include "model/PresenceModel.h"
#include "model/Analysis.h"
#include "model/Base.h"
#include "query/TopN.h"
#include "query/TopNHeap.h"
#include "text/Analyzer.h"

using namespace rankvane;

namespace {

int failures = 0;

void check(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "FAIL: %s\n", what.c_str());
        ++failures;
    }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Equal bits, signed zeros told apart; any two NaNs match, since the sign and
// payload of a NaN sum depend on which operand the compiler puts first.
bool same_bits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Block maxima equal bit for bit; an empty array may hold no storage at all.
template <class A, class B>
bool same_maxima(const A& a, const B& b) {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

template <class Sink>
void add_documents(Sink& sink, const std::vector<std::vector<std::string>>& docs) {
    for (const auto& doc : docs) {
        for (const auto& token : doc) sink.add_token(token);
        sink.end_document();
    }
}

std::vector<std::vector<std::string>> random_docs(std::mt19937& random, std::size_t count, std::size_t words,
                                                  std::size_t longest) {
    std::vector<std::vector<std::string>> docs(count);
    std::uniform_int_distribution<std::size_t> length(0, longest);
    // Zipf-like: low word numbers are frequent.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (auto& doc : docs) {
        const std::size_t n = length(random);
        for (std::size_t t = 0; t < n; ++t)
            doc.push_back("w" + std::to_string(static_cast<std::size_t>(std::pow(unit(random), 3.0) * words)));
    }
    return docs;
}

// The full sort of one query's dense scores that every top-n must equal,
// among the documents `allowed` flags (all without it).
std::vector<std::uint64_t> full_sort(const SparseScores& sparse, std::uint64_t doc_count, std::uint64_t n,
                                     const std::uint8_t* allowed = nullptr) {
    std::vector<double> dense(doc_count, sparse.untouched_score);
    for (const auto& [doc, score] : sparse.touched) dense[doc] = score;
    std::vector<std::uint64_t> order;
    for (std::uint64_t d = 0; d < doc_count; ++d)
        if (allowed == nullptr || allowed[d] != 0) order.push_back(d);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return ranks_before(dense[a], a, dense[b], b); });
    order.resize(std::min<std::size_t>(n, order.size()));
    return order;
}

// ---- every strategy on fitted, reweighed, hand-weighted and updated models ----

using Docs = std::vector<std::vector<std::string>>;

CountedCorpus counted(const Docs& docs) {
    CorpusCounter counter;
    add_documents(counter, docs);
    return counter.finish();
}

// BM25F's two fields: a short title taken from the document, and the document.
FieldCorpus field_corpus(const Docs& docs) {
    Docs titles;
    for (const auto& doc : docs) titles.emplace_back(doc.begin(), doc.begin() + std::min<std::size_t>(doc.size(), 3));
    FieldCorpus corpus;
    corpus.push_back(counted(titles));
    corpus.push_back(counted(docs));
    return corpus;
}

// How a fit holds its store, where the class has one to pack: unpacked;
// packed in blocks, its long lists also kept unpacked (the default); packed
// with every list kept; or packed with none kept, every list read from its
// blocks.
enum class StoreForm { unpacked, packed, packed_all_kept, packed_none_kept };
const char* const kept_form_names[] = {"", "", ", all kept", ", none kept"};

// Presence and counts, each in every form.
constexpr std::pair<bool, StoreForm> kStoreForms[] = {
    {false, StoreForm::unpacked},         {false, StoreForm::packed}, {false, StoreForm::packed_all_kept},
    {false, StoreForm::packed_none_kept}, {true, StoreForm::unpacked}, {true, StoreForm::packed},
    {true, StoreForm::packed_all_kept},   {true, StoreForm::packed_none_kept}};

// The lists of a model's packed stores: those that hold an entry, those
// kept unpacked beside their blocks, the entries of these and the bytes
// they take at least (a document each, and a weight where one is kept), and
// how many presence lists were kept with weights, which they must not hold.
struct KeptTally {
    std::size_t lists = 0;
    std::size_t kept = 0;
    std::size_t kept_entries = 0;
    std::size_t kept_least_bytes = 0;
    std::size_t presence_kept_with_weights = 0;
};

KeptTally kept_tally(const Base& model) {
    const WeightTableCopy tf = model.get_tf();
    std::unordered_set<const ListedStore*> seen;
    KeptTally tally;
    tf.table.for_each([&](TermId, const WeightColumn& column) {
        if (!column.listed || !column.listed->packed || !seen.insert(column.listed.get()).second) return;
        const ListedStore& store = *column.listed;
        const std::vector<std::uint64_t>& offsets = store.packed->offsets();
        for (std::size_t list = 0; list + 1 < offsets.size(); ++list) tally.lists += offsets[list + 1] > offsets[list];
        if (!store.kept) return;
        const KeptLists& kept = *store.kept;
        tally.kept += kept.lists.size();
        for (const std::uint32_t list : kept.lists) tally.kept_entries += offsets[list + 1] - offsets[list];
        tally.kept_least_bytes += kept.docs.size() * sizeof(DocId) + kept.weights.size() * sizeof(double);
        tally.presence_kept_with_weights += store.packed_presence && !kept.weights.empty();
    });
    return tally;
}

// A packed store keeps the lists `form` asks for: at the default share some
// but not all (the corpora here have lists on both sides of it), every one,
// or none; a presence store keeps their documents alone.
void check_kept_lists(const Base& model, StoreForm form, const std::string& what) {
    const KeptTally tally = kept_tally(model);
    if (tally.lists == 0) return;  // nothing packed
    const bool as_asked = form == StoreForm::packed_all_kept    ? tally.kept == tally.lists
                          : form == StoreForm::packed_none_kept ? tally.kept == 0
                                                                : tally.kept > 0 && tally.kept < tally.lists;
    check(as_asked && tally.presence_kept_with_weights == 0,
          what + ": " + std::to_string(tally.kept) + " of " + std::to_string(tally.lists) +
              " packed lists kept, as the store's form asks, presence ones without weights");
}

// One class: how it fits, weighs again under other parameters, and adds
// documents.
struct ModelKind {
    const char* name;
    std::function<std::unique_ptr<Base>(const Docs&, bool counts, StoreForm form)> fit;
    std::function<void(Base&)> reweigh;
    std::function<void(Base&, const Docs&)> add;
    // A new model of the class, to load an index file into.
    std::function<std::unique_ptr<Base>()> make;
    // The pruning strategy some query takes on a fit, per weighting
    // (presence, counts); -1 where none prunes (an absent term adds weight).
    int pruned[2];
};

template <class Model, class SetModel, class SetTf>
ModelKind kind_of(const char* name, SetModel set_model, SetTf set_tf, int pruned_presence, int pruned_counts) {
    return {name,
            [set_model](const Docs& docs, bool counts, StoreForm form) -> std::unique_ptr<Base> {
                auto model = std::make_unique<Model>();
                model->counts = counts;
                if constexpr (std::is_base_of_v<PresenceModel, Model>) {
                    model->pack_count_postings = form != StoreForm::unpacked;
                    model->pack_presence_postings = form != StoreForm::unpacked;
                    if (form == StoreForm::packed_all_kept)
                        model->kept_list_share = std::numeric_limits<std::size_t>::max();
                    if (form == StoreForm::packed_none_kept) model->kept_list_share = 0;
                }
                set_model(*model, counted(docs));
                return model;
            },
            [set_tf](Base& model) { set_tf(static_cast<Model&>(model)); },
            [](Base& model, const Docs& docs) { model.add_documents(counted(docs)); },
            [] { return std::unique_ptr<Base>(std::make_unique<Model>()); }, {pruned_presence, pruned_counts}};
}

std::vector<ModelKind> model_kinds() {
    std::vector<ModelKind> kinds = {
        kind_of<TFIDF>("TFIDF", [](TFIDF& m, CountedCorpus c) { m.set_model(std::move(c)); },
                       [](TFIDF& m) { m.set_tf(); }, 2, -1),
        kind_of<BM25>("BM25", [](BM25& m, CountedCorpus c) { m.set_model(std::move(c), 1.5, 0.75); },
                      [](BM25& m) { m.set_tf(0.8, 0.4); }, 2, 4),
        kind_of<BM25>("BM25 k=0", [](BM25& m, CountedCorpus c) { m.set_model(std::move(c), 0.0, 0.75); },
                      [](BM25& m) { m.set_tf(0.9, 1.0); }, -1, -1),
        kind_of<BM11>("BM11", [](BM11& m, CountedCorpus c) { m.set_model(std::move(c), 1.5); },
                      [](BM11& m) { m.set_tf(0.7); }, 2, -1),
        kind_of<BM15>("BM15", [](BM15& m, CountedCorpus c) { m.set_model(std::move(c), 1.5); },
                      [](BM15& m) { m.set_tf(0.7); }, 2, 4),
        kind_of<BM25L>("BM25L", [](BM25L& m, CountedCorpus c) { m.set_model(std::move(c), 1.5, 0.75, 0.5); },
                       [](BM25L& m) { m.set_tf(0.8, 0.4, 0.3); }, 2, -1),
        kind_of<BM25Plus>("BM25Plus", [](BM25Plus& m, CountedCorpus c) { m.set_model(std::move(c), 1.5, 0.75, 0.5); },
                          [](BM25Plus& m) { m.set_tf(0.8, 0.4, 0.3); }, 2, -1),
        kind_of<BM25T>("BM25T", [](BM25T& m, CountedCorpus c) { m.set_model(std::move(c), 1.5, 0.75, 0.05, 100); },
                       [](BM25T& m) { m.set_tf(0.8, 0.4, 0.05, 100); }, 4, 4),
    };
    kinds.push_back({"BM25F",
                     [](const Docs& docs, bool counts, StoreForm) -> std::unique_ptr<Base> {
                         auto model = std::make_unique<BM25F>();
                         model->counts = counts;
                         model->set_model(field_corpus(docs), 1.5, {0.75, 0.75}, {2.0, 1.0});
                         return model;
                     },
                     [](Base& model) { static_cast<BM25F&>(model).set_tf(2, 0.9, {0.5, 0.9}, {1.0, 2.0}); },
                     [](Base& model, const Docs& docs) { static_cast<BM25F&>(model).add_field_documents(field_corpus(docs)); },
                     [] { return std::unique_ptr<Base>(std::make_unique<BM25F>()); }, {4, 4}});
    return kinds;
}

// Queries of every shape the strategies tell apart: short ones, a repeated
// term, a term no document holds, an empty query and long ones, which skip
// pruning.
Docs query_shapes(std::mt19937& random, std::size_t words) {
    Docs queries = random_docs(random, 24, words, 5);
    queries.push_back({"w0", "w0", "w3"});
    queries.push_back({"w1", "w2", "w1", "w1"});
    queries.push_back({"absent", "w3"});
    queries.push_back({});
    for (std::size_t length : {8, 12}) {
        Docs long_query = random_docs(random, 1, words, 0);
        for (std::size_t i = 0; i < length; ++i) long_query[0].push_back("w" + std::to_string(i * 3 % words));
        queries.push_back(long_query[0]);
    }
    return queries;
}

TokenBatch token_batch(const Docs& queries) {
    TokenBatch batch;
    add_documents(batch, queries);
    return batch;
}

// The dense scores of one query, as get_scores gives them.
std::vector<double> dense_scores(const SparseScores& sparse, std::uint64_t doc_count) {
    std::vector<double> dense(doc_count, sparse.untouched_score);
    for (const auto& [doc, score] : sparse.touched) dense[doc] = score;
    return dense;
}

// The masks a pruning strategy could get wrong: none, dense and sparse ones,
// runs of whole 64-document blocks filtered out, a long run filtered out,
// and per query its best ten filtered out (the threshold must come from the
// documents below them).
std::vector<std::pair<std::string, std::optional<AllowMask>>> model_filters(const ScoreBatch& scores) {
    const std::uint64_t count = scores.doc_count;
    std::mt19937 random(5);
    std::vector<std::pair<std::string, std::optional<AllowMask>>> filters;
    filters.emplace_back("no filter", std::nullopt);
    auto one_row = [&](const char* name, auto allowed) {
        AllowMask mask{std::vector<std::uint8_t>(count), 1, count};
        for (std::uint64_t doc = 0; doc < count; ++doc) mask.flags[doc] = allowed(doc);
        filters.emplace_back(name, std::move(mask));
    };
    one_row("half allowed", [&](std::uint64_t) { return random() % 2 == 0; });
    one_row("one in twenty allowed", [&](std::uint64_t) { return random() % 20 == 0; });
    one_row("runs of blocks filtered out", [](std::uint64_t doc) { return (doc / 64) % 4 == 1; });
    one_row("a long run filtered out", [count](std::uint64_t doc) { return doc < count / 10 || doc >= count * 5 / 6; });
    AllowMask best{std::vector<std::uint8_t>(count * scores.queries.size(), 1), scores.queries.size(), count};
    for (std::size_t q = 0; q < scores.queries.size(); ++q)
        for (const std::uint64_t doc : full_sort(scores.queries[q], count, 10)) best.flags[q * count + doc] = 0;
    filters.emplace_back("the best ten filtered out", std::move(best));
    return filters;
}

// Results of each strategy, by filter (0: none) and strategy.
struct PathTally {
    std::size_t unfiltered[5] = {0, 0, 0, 0, 0};
    std::size_t filtered[5] = {0, 0, 0, 0, 0};
};

constexpr TopNStrategy kStrategies[] = {TopNStrategy::automatic, TopNStrategy::exhaustive, TopNStrategy::rank_ordered,
                                        TopNStrategy::bound_and_refine, TopNStrategy::block_max};

// Every strategy, where it applies, and the public top-n give the masked
// full sort of the exhaustive scores, scores bit for bit, under every filter.
PathTally check_top_paths(Base& model, const TokenBatch& queries, const std::string& what) {
    const ScoreBatch scores = model.get_scores(queries);
    PathTally tally;
    for (const auto& [filter, mask] : model_filters(scores)) {
        const AllowMask* allow = mask ? &*mask : nullptr;
        for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{20}}) {
            std::vector<std::vector<std::uint64_t>> expected;
            for (std::size_t q = 0; q < scores.queries.size(); ++q)
                expected.push_back(full_sort(scores.queries[q], scores.doc_count, n, allow ? allow->row(q) : nullptr));
            auto matches = [&](std::size_t q, const std::vector<double>& top_scores,
                               const std::vector<std::uint64_t>& top_docs) {
                if (top_docs != expected[q] || top_scores.size() != top_docs.size()) return false;
                const std::vector<double> dense = dense_scores(scores.queries[q], scores.doc_count);
                for (std::size_t i = 0; i < top_docs.size(); ++i)
                    if (!same_bits(top_scores[i], dense[top_docs[i]])) return false;
                return true;
            };
            const TopK automatic = model.get_topk_allowed(queries, n, allow);
            for (std::size_t q = 0; q < expected.size(); ++q)
                check(matches(q, automatic.scores[q], automatic.indices[q]),
                      what + ", " + filter + ", n " + std::to_string(n) + ": get_topk of query " + std::to_string(q));
            for (std::size_t s = 0; s < std::size(kStrategies); ++s) {
                const auto tops = model.get_topk_with(queries, n, kStrategies[s], allow);
                for (std::size_t q = 0; q < tops.size(); ++q) {
                    if (!tops[q]) continue;
                    ++(allow == nullptr ? tally.unfiltered : tally.filtered)[s];
                    check(matches(q, tops[q]->first, tops[q]->second),
                          what + ", " + filter + ", n " + std::to_string(n) + ": query " + std::to_string(q) +
                              " by strategy " + std::to_string(s));
                }
            }
        }
    }
    check(tally.unfiltered[1] == 3 * scores.queries.size(), what + ": the exhaustive strategy applies to every query");
    // A strategy that prunes some query unfiltered prunes some under a filter too.
    for (std::size_t s = 2; s < 5; ++s)
        check((tally.unfiltered[s] > 0) == (tally.filtered[s] > 0),
              what + ": strategy " + std::to_string(s) + " applies under filters as it does without");
    return tally;
}

bool same_scores(const ScoreBatch& a, const ScoreBatch& b) {
    if (a.doc_count != b.doc_count || a.queries.size() != b.queries.size()) return false;
    for (std::size_t q = 0; q < a.queries.size(); ++q) {
        const auto dense_a = dense_scores(a.queries[q], a.doc_count);
        const auto dense_b = dense_scores(b.queries[q], b.doc_count);
        for (std::size_t d = 0; d < dense_a.size(); ++d)
            if (!same_bits(dense_a[d], dense_b[d])) return false;
    }
    return true;
}

// tf written by hand from the fitted one, with NaN, infinities and a
// negative weight: per-entry columns, as a user's table is stored.
void weigh_oddly(Base& model) {
    const WeightTableCopy tf = model.get_tf();
    WeightsInput input;
    std::vector<double> dense;
    tf.table.for_each([&](TermId id, const WeightColumn& column) {
        expand_column(column, dense);
        input[(*tf.names)[id]] = dense;
    });
    const std::pair<const char*, double> odd[] = {{"w0", kNaN}, {"w1", kInf}, {"w2", -1.5}, {"w3", -kInf}};
    for (const auto& [term, value] : odd) {
        const auto column = input.find(term);
        if (column != input.end() && !column->second.empty()) column->second[column->second.size() / 2] = value;
    }
    model.set_tf_table(input);
}

// Every column's range of listed weights, however its build found it, is
// the one a scan of the column in order finds: pruning bounds and index
// files read it.
void check_summaries(Base& model, const std::string& what) {
    const WeightTableCopy tf = model.get_tf();
    std::size_t wrong = 0;
    tf.table.for_each([&](TermId, const WeightColumn& column) {
        WeightColumn scanned = column;
        summarize_listed(scanned);
        wrong += !same_bits(scanned.listed_max, column.listed_max) ||
                 !same_bits(scanned.listed_min, column.listed_min) || scanned.listed_has_nan != column.listed_has_nan;
    });
    check(wrong == 0, what + ": " + std::to_string(wrong) + " columns summarized unlike a scan in order");
}

// A model saved as an index file and loaded again, read and mapped, scores
// as it did; a packed store is written, and read back, packed.
void check_index_file_round_trip(const ModelKind& kind, Base& model, const TokenBatch& queries,
                                 const std::string& what) {
    const std::string path = "/tmp/rankvane_core_test_" + std::to_string(::getpid()) + ".idx";
    IndexFileWriter writer;
    model.save_index(writer);
    writer.write(path);
    for (const bool mapped : {false, true}) {
        const IndexFileReader file = mapped ? IndexFileReader::map(path) : IndexFileReader::open(path);
        const ArrayView<std::uint32_t> packed = file.array<std::uint32_t>("tf.store.packed");
        bool any_packed = false;
        for (std::size_t s = 0; s < packed.size(); ++s) any_packed = any_packed || packed[s] != 0xFFFFFFFFu;
        std::unique_ptr<Base> loaded = kind.make();
        loaded->load_index(file);
        const std::string loaded_what = what + (mapped ? ": mapped" : ": read") + " from an index file";
        check(any_packed && same_scores(loaded->get_scores(queries), model.get_scores(queries)),
              loaded_what + ", packed");
        // A load keeps the long lists again, at the default share, from
        // blocks that may be views of the mapped file.
        check_kept_lists(*loaded, StoreForm::packed, loaded_what);
        check_top_paths(*loaded, queries, loaded_what);
    }
    std::remove(path.c_str());
}

// Full scans over more documents than one tile of the dense accumulator,
// which adds and selects a tile at a time: each term resumes where its last
// tile ended, between blocks or inside one. Documents on both sides of
// every tile boundary hold a rare term, some of them often, so that they
// rank first and a sum lost or left behind at a boundary shows.
void check_tiles() {
    constexpr std::size_t kDocs = 40000;  // three tiles of 2^14 documents
    std::mt19937 random(17);
    Docs docs = random_docs(random, kDocs, 20, 8);
    for (const std::size_t doc : {16382, 16383, 16384, 16385, 32766, 32767, 32768, 32769, 39999})
        for (std::size_t i = 0; i <= doc % 4; ++i) docs[doc].push_back("edge");
    const TokenBatch queries = token_batch(
        {{"edge", "w0"}, {"w0", "edge", "w1"}, {"w0"}, {"w1", "w2", "w1"}, {"w3", "edge", "edge", "w0"}});
    for (const ModelKind& kind : model_kinds()) {
        const std::string name = kind.name;
        if (name != "BM25" && name != "TFIDF") continue;
        for (const auto& [counts, form] : kStoreForms) {
            auto model = kind.fit(docs, counts, form);
            const std::string what = name + (counts ? " counts" : " presence") + ", store form " +
                                     std::to_string(static_cast<int>(form)) + ", 40,000 documents";
            check_top_paths(*model, queries, what);
        }
    }
}

void check_model_paths() {
    std::size_t checked = 0;
    for (const ModelKind& kind : model_kinds()) {
        for (const auto& [counts, form] : kStoreForms) {
            const bool packed = form != StoreForm::unpacked;
            const std::string name = std::string(kind.name) + (counts ? " counts" : " presence") +
                                     (packed ? " packed" : "") + kept_form_names[static_cast<int>(form)];
            const auto fit = [&kind, counts = counts, form = form](const Docs& docs) {
                return kind.fit(docs, counts, form);
            };
            for (const std::size_t words : {20, 200}) {
                std::mt19937 random(static_cast<std::uint32_t>(words * 7 + counts));
                Docs docs = random_docs(random, 1500, words, 25);
                const TokenBatch queries = token_batch(query_shapes(random, words));
                const std::string what = name + ", " + std::to_string(words) + " words";
                auto model = fit(docs);
                const PathTally fitted = check_top_paths(*model, queries, what + ", fitted");
                check_summaries(*model, what + ", fitted");
                check_kept_lists(*model, form, what + ", fitted");
                if (form == StoreForm::packed) {
                    const KeptTally tally = kept_tally(*model);
                    const std::size_t extra =
                        model->memory_usage() - kind.fit(docs, counts, StoreForm::packed_none_kept)->memory_usage();
                    check(extra >= tally.kept_least_bytes &&
                              tally.kept_least_bytes >= tally.kept_entries * (counts ? 12 : 4),
                          what + ": memory_usage counts the kept lists, " + std::to_string(extra) + " bytes");
                }
                if (packed) {
                    check(same_scores(model->get_scores(queries),
                                      kind.fit(docs, counts, StoreForm::unpacked)->get_scores(queries)),
                          what + ": the packed store scores as the unpacked one");
                    // Only the presence classes pack their stores.
                    if (dynamic_cast<const PresenceModel*>(model.get()) != nullptr)
                        check_index_file_round_trip(kind, *model, queries, what);
                }
                // Some query must take the pruning strategy that the store's
                // form selects, or the table would prove nothing about it.
                const int selected = kind.pruned[counts];
                if (selected >= 0)
                    check(fitted.unfiltered[selected] > 0, what + ": strategy " + std::to_string(selected) + " applies");
                else
                    check(fitted.unfiltered[2] + fitted.unfiltered[3] + fitted.unfiltered[4] == 0,
                          what + ": no pruning strategy applies");
                if (words != 200) continue;
                kind.reweigh(*model);
                check_top_paths(*model, queries, what + ", weighed again under other parameters");
                check_summaries(*model, what + ", weighed again");
                check_kept_lists(*model, form, what + ", weighed again");
                // Updates edit the postings, rank index and block maxima that
                // some strategies read: each must still give the full sort.
                auto updated = fit(docs);
                const Docs added = random_docs(random, 150, words, 25);
                kind.add(*updated, added);
                docs.insert(docs.end(), added.begin(), added.end());
                std::vector<std::uint64_t> removed;
                for (std::uint64_t doc = 0; doc < docs.size(); doc += 13) removed.push_back(doc);
                updated->delete_documents(removed);
                Docs kept;
                for (std::size_t doc = 0; doc < docs.size(); ++doc)
                    if (doc % 13 != 0) kept.push_back(docs[doc]);
                check_top_paths(*updated, queries, what + ", updated");
                check_summaries(*updated, what + ", updated");
                check_kept_lists(*updated, form, what + ", updated");
                check(same_scores(fit(kept)->get_scores(queries), updated->get_scores(queries)),
                      what + ": an updated model scores as a fresh fit");
                // Small additions fit the room the arrays keep, and are
                // edited in place, as removals are; a large one above is not.
                auto edited = fit(kept);
                Docs current = kept;
                for (int round = 0; round < 3; ++round) {
                    const Docs few = random_docs(random, 8, words, 25);
                    kind.add(*edited, few);
                    current.insert(current.end(), few.begin(), few.end());
                    edited->delete_documents({0, current.size() / 2});
                    current.erase(current.begin() + static_cast<std::ptrdiff_t>(current.size() / 2));
                    current.erase(current.begin());
                }
                check(same_scores(fit(current)->get_scores(queries), edited->get_scores(queries)),
                      what + ": a model edited in place scores as a fresh fit");
                check_summaries(*edited, what + ", edited in place");
                check_kept_lists(*edited, form, what + ", edited in place");
                check_top_paths(*edited, queries, what + ", edited in place");
                weigh_oddly(*updated);
                check_top_paths(*updated, queries, what + ", weights written by hand");
                checked += 4;
            }
        }
    }
    std::printf("model paths: %zu models checked by every strategy under every filter\n", checked);
}

// ---- every strategy racing updates ----

// One batch's results by a forced strategy, compared whole.
bool same_tops(const std::vector<std::optional<TopOfQuery>>& a, const std::vector<std::optional<TopOfQuery>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t q = 0; q < a.size(); ++q) {
        if (a[q].has_value() != b[q].has_value()) return false;
        if (!a[q]) continue;
        if (a[q]->second != b[q]->second || a[q]->first.size() != b[q]->first.size()) return false;
        for (std::size_t i = 0; i < a[q]->first.size(); ++i)
            if (!same_bits(a[q]->first[i], b[q]->first[i])) return false;
    }
    return true;
}

// Reader threads query by every strategy, with and without a filter, while a
// writer adds documents and deletes them again: every batch must
// equal that of the model before or after a change, never a mix. Under
// ThreadSanitizer (tools/tsan_tests.sh) this also checks the locking.
void check_strategies_race() {
    const auto kinds = model_kinds();
    for (const ModelKind& kind : kinds) {
        const std::string name(kind.name);
        if (name != "BM25" && name != "BM25T" && name != "BM25F") continue;
        for (const bool counts : {false, true}) {
            std::mt19937 random(31);
            const Docs base = random_docs(random, 1200, 200, 20);
            const Docs extra = random_docs(random, 300, 200, 20);
            Docs grown = base;
            grown.insert(grown.end(), extra.begin(), extra.end());
            const TokenBatch queries = token_batch(query_shapes(random, 200));
            AllowMask half{std::vector<std::uint8_t>(base.size()), 1, base.size()};
            for (std::size_t doc = 0; doc < base.size(); ++doc) half.flags[doc] = doc % 2;
            // The filter covers the base documents: readers use it only
            // while the model holds that many, read under the same lock.
            const std::unique_ptr<Base> references[] = {kind.fit(base, counts, StoreForm::unpacked),
                                                        kind.fit(grown, counts, StoreForm::unpacked)};
            std::vector<std::vector<std::optional<TopOfQuery>>> expected[2];
            for (const auto& reference : references)
                for (const TopNStrategy strategy : kStrategies)
                    expected[&reference - references].push_back(reference->get_topk_with(queries, 10, strategy));
            const auto filtered = references[0]->get_topk_with(queries, 10, TopNStrategy::automatic, &half);
            // The form a fit takes by default, racing the references' other one.
            std::unique_ptr<Base> model = kind.fit(base, counts, StoreForm::packed);
            std::atomic<bool> done{false};
            std::atomic<std::size_t> mismatches{0}, grown_seen{0}, base_seen{0}, batches{0};
            std::vector<std::thread> readers;
            for (std::size_t s = 0; s < std::size(kStrategies); ++s) {
                readers.emplace_back([&, s] {
                    for (std::size_t round = 0; round < 400 && !done.load(); ++round) {
                        const auto tops = model->get_topk_with(queries, 10, kStrategies[s]);
                        if (same_tops(tops, expected[0][s])) {
                            ++base_seen;
                        } else if (same_tops(tops, expected[1][s])) {
                            ++grown_seen;
                        } else {
                            ++mismatches;
                        }
                        ++batches;
                    }
                });
            }
            readers.emplace_back([&] {
                for (std::size_t round = 0; round < 100 && !done.load(); ++round) {
                    std::shared_lock<ModelLock> reading(model->lock());
                    if (model->get_doc_n() != base.size()) continue;
                    reading.unlock();
                    // The lock is not held across the query: a change in
                    // between makes the mask the wrong size, which is refused.
                    try {
                        if (!same_tops(model->get_topk_with(queries, 10, TopNStrategy::automatic, &half), filtered))
                            ++mismatches;
                    } catch (const std::invalid_argument&) {
                    }
                }
            });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            std::vector<std::uint64_t> added_docs;
            for (std::uint64_t doc = base.size(); doc < grown.size(); ++doc) added_docs.push_back(doc);
            // Before each change, the readers query the model as it stands:
            // once more batches end than there are readers, one of them began
            // after the last change. However threads are scheduled, both
            // states are then seen.
            const auto await_batches = [&] {
                const std::size_t from = batches.load();
                while (batches.load() <= from + std::size(kStrategies) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            };
            for (std::size_t step = 0; step < 40 && std::chrono::steady_clock::now() < deadline; ++step) {
                await_batches();
                {
                    std::unique_lock<ModelLock> writing(model->lock());
                    if (step % 2 == 0) {
                        kind.add(*model, extra);
                    } else {
                        model->delete_documents(added_docs);
                    }
                }
                std::this_thread::yield();
            }
            done = true;
            for (auto& reader : readers) reader.join();
            const std::string what = name + (counts ? " counts" : " presence");
            check(mismatches == 0, what + ": every racing batch equals the model's before or after an update");
            check(base_seen > 0 && grown_seen > 0, what + ": racing batches saw the model both before and after an addition");
        }
    }
}

// ---- every strategy over one table of hand-built columns ----------------

// Columns of one kind, over `documents` documents; queries may be evaluated
// for fewer, so that columns are longer than the document count.
struct ColumnSet {
    const char* name;
    std::uint64_t documents;
    std::vector<WeightColumn> columns;
};

// The presence form: one per-document weight vector with a rank index and
// one absent rule for every column. Weights hold ties, and documents that
// cannot be ranked (NaN, +inf, negative); the absent rule has exceptions
// (+0.0 against -0.0 among them). The last term lists only documents past
// the shorter document count, where it lists nothing at all.
ColumnSet presence_columns() {
    const std::uint64_t n = 60;
    const TermId terms = 7;
    FreqStore freq;
    for (std::uint64_t doc = 0; doc < n; ++doc) {
        for (TermId term = 0; term + 1 < terms; ++term)
            if ((doc * 7 + term * 3) % (term + 2) == 0 || doc % 11 == term) freq.add_entry(term, 1);
        if (doc >= n - 3) freq.add_entry(terms - 1, 1);
        freq.end_document();
    }
    std::vector<double> present(n), absent(n, 0.0);
    for (std::uint64_t doc = 0; doc < n; ++doc) present[doc] = 0.5 + 0.25 * static_cast<double>(doc % 5);
    present[4] = kNaN;
    present[9] = kInf;
    present[13] = -0.5;
    present[17] = 0.0;
    absent[3] = 0.125;
    absent[8] = -0.0;
    absent[21] = kNaN;
    const Postings postings = build_postings(freq, n, terms);
    auto listed = std::make_shared<ListedStore>();
    listed->docs = std::make_shared<const SharedArray<DocId>>(postings.docs);
    listed->rank_index = build_rank_index(freq, postings, present);
    listed->weight_by_doc = std::move(present);
    const std::shared_ptr<const AbsentRule> rule = make_absent_rule(absent);
    ColumnSet set{"presence", n, {}};
    for (TermId term = 0; term < terms; ++term) {
        WeightColumn column;
        column.length = n;
        column.absent = rule;
        column.listed = listed;
        column.listed_begin = postings.begin(term);
        column.listed_end = postings.end(term);
        summarize_listed(column);
        set.columns.push_back(std::move(column));
    }
    return set;
}

// Per-entry weights, as dense lists compressed: each column's most frequent
// value becomes its fill. NaN, infinities, signed zeros, negative weights,
// ties and a non-zero fill; a NaN and a large weight only past the shorter
// document count, which pruning must not see there.
ColumnSet entry_columns() {
    const std::uint64_t n = 40;
    const std::vector<std::vector<std::pair<std::uint64_t, double>>> listed = {
        {{0, 1.0}, {3, 2.0}, {5, 2.0}, {9, 0.5}, {39, 2.0}},
        {{1, kNaN}, {3, 1.0}, {4, -0.0}, {10, 3.0}},
        {{2, kInf}, {3, 1.0}, {7, -kInf}, {8, 1.0}},
        {{0, -1.0}, {5, 0.25}, {6, -0.0}, {12, 0.25}},
        {{3, 1.0}, {4, 1.0}, {5, 1.0}, {6, 1.0}, {7, 1.0}},
        {{37, kNaN}, {39, 8.0}},
    };
    ColumnSet set{"per-entry weights", n, {}};
    for (const auto& entries : listed) {
        std::vector<double> dense(n, 0.0);
        for (const auto& [doc, weight] : entries) dense[doc] = weight;
        set.columns.push_back(compress_column(dense));
    }
    std::vector<double> filled(n, 0.5);  // BM25L and BM25Plus: every document adds something
    filled[2] = 1.5;
    filled[30] = 0.0;
    set.columns.push_back(compress_column(filled));
    return set;
}

// Long columns of finite non-negative weights with ties, so the pruning
// strategies have postings to skip.
ColumnSet long_columns() {
    const std::uint64_t n = 2000;
    ColumnSet set{"long columns", n, {}};
    std::mt19937 random(7);
    for (std::size_t term = 0; term < 5; ++term) {
        std::vector<double> dense(n, 0.0);
        std::uniform_int_distribution<int> level(1, 8);
        for (std::uint64_t doc = 0; doc < n; ++doc)
            if (random() % (term + 2) == 0) dense[doc] = 0.125 * level(random);
        set.columns.push_back(compress_column(dense));
    }
    return set;
}

// Long columns whose large weights are rare and bunched, so whole blocks of
// postings fall under the threshold; weights repeat, so bounds tie scores.
ColumnSet skewed_columns() {
    const std::uint64_t n = 3000;
    ColumnSet set{"skewed columns", n, {}};
    std::mt19937 random(11);
    for (std::size_t term = 0; term < 4; ++term) {
        std::vector<double> dense(n, 0.0);
        for (std::uint64_t doc = 0; doc < n; ++doc) {
            if (random() % (term + 1) != 0) continue;
            const bool bunch = (doc / 200) % 5 == term;
            dense[doc] = bunch && random() % 4 == 0 ? 2.0 + 0.25 * static_cast<double>(random() % 3) : 0.25;
        }
        dense[1 + term] = -0.0;  // listed: its products add nothing
        set.columns.push_back(compress_column(dense));
    }
    return set;
}

// The dense fold of the definition, for the first doc_count documents.
std::vector<double> dense_fold(const std::vector<QueryTerm>& terms, std::uint64_t doc_count) {
    std::vector<double> score(doc_count, 0.0), column;
    for (const QueryTerm& term : terms) {
        expand_column(*term.column, column);
        for (std::uint64_t doc = 0; doc < doc_count; ++doc) score[doc] = column[doc] * term.idf + score[doc];
    }
    return score;
}

struct StrategyTally {
    std::size_t applied[5] = {0, 0, 0, 0, 0};
    std::size_t filtered_pruned[5] = {0, 0, 0, 0, 0};  // results of a pruning strategy under a filter
};

// A filter of one query: a flag per document, or none at all (empty flags).
struct AllowCase {
    std::string name;
    std::vector<std::uint8_t> flags;
};

// The filters every query is checked under, given its dense scores and their
// full sort: what pruning may get wrong is a threshold set by a document
// filtered out, a tie or NaN decided by one, or a walk that must end with
// fewer allowed documents than n.
std::vector<AllowCase> allow_cases(const std::vector<double>& dense, const std::vector<std::uint64_t>& order) {
    const std::size_t count = dense.size();
    std::vector<AllowCase> cases = {{"no filter", {}},
                                    {"none allowed", std::vector<std::uint8_t>(count, 0)},
                                    {"all allowed", std::vector<std::uint8_t>(count, 1)}};
    AllowCase sparse{"one in seven allowed", std::vector<std::uint8_t>(count, 0)};
    for (std::size_t doc = 0; doc < count; ++doc) sparse.flags[doc] = (doc * 2654435761u >> 5) % 7 == 0;
    cases.push_back(std::move(sparse));
    // Runs of whole 64-document blocks filtered out, four in five.
    AllowCase blocks{"runs of blocks filtered out", std::vector<std::uint8_t>(count, 0)};
    for (std::size_t doc = 0; doc < count; ++doc) blocks.flags[doc] = (doc / 64) % 5 == 2 || doc + 3 >= count;
    cases.push_back(std::move(blocks));
    // The best ten filtered out: the threshold must come from those below.
    AllowCase best{"the best ten filtered out", std::vector<std::uint8_t>(count, 1)};
    for (std::size_t i = 0; i < std::min<std::size_t>(10, count); ++i) best.flags[order[i]] = 0;
    cases.push_back(std::move(best));
    // In every run of equal scores (NaN with NaN, +0 with -0), every other
    // document filtered out, starting with the one the full sort puts first.
    AllowCase ties{"every other tie filtered out", std::vector<std::uint8_t>(count, 1)};
    for (std::size_t i = 0, in_run = 0; i < count; ++i) {
        const double score = dense[order[i]];
        const bool same_run = i > 0 && (score == dense[order[i - 1]] ||
                                        (std::isnan(score) && std::isnan(dense[order[i - 1]])));
        in_run = same_run ? in_run + 1 : 0;
        const bool tied = same_run || (i + 1 < count && (score == dense[order[i + 1]] ||
                                                          (std::isnan(score) && std::isnan(dense[order[i + 1]]))));
        if (tied && in_run % 2 == 0) ties.flags[order[i]] = 0;
    }
    cases.push_back(std::move(ties));
    return cases;
}

void check_query(const ColumnSet& set, const std::vector<QueryTerm>& terms, std::uint64_t doc_count,
                 QueryScratch& scratch, StrategyTally& tally, const std::string& what) {
    const std::vector<double> dense = dense_fold(terms, doc_count);
    // The exhaustive evaluation, held sparsely, equals the dense fold.
    scratch.sparse.evaluate(doc_count, terms);
    SparseScores sparse;
    scratch.sparse.sparse_scores(sparse);
    std::vector<double> evaluated(doc_count, sparse.untouched_score);
    for (const auto& [doc, score] : sparse.touched) evaluated[doc] = score;
    bool same = true;
    for (std::uint64_t doc = 0; doc < doc_count; ++doc) {
        if (same && !same_bits(evaluated[doc], dense[doc])) {
            std::fprintf(stderr, "  doc %llu: evaluated %a, dense %a; idfs", static_cast<unsigned long long>(doc),
                         evaluated[doc], dense[doc]);
            for (const QueryTerm& term : terms) std::fprintf(stderr, " %a", term.idf);
            std::fprintf(stderr, "\n");
        }
        same &= same_bits(evaluated[doc], dense[doc]);
    }
    check(same, what + ": exhaustive evaluation equals the dense fold");

    std::vector<std::uint64_t> order(doc_count);
    for (std::uint64_t doc = 0; doc < doc_count; ++doc) order[doc] = doc;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return ranks_before(dense[a], a, dense[b], b); });
    const TopNStrategy strategies[] = {TopNStrategy::automatic, TopNStrategy::exhaustive, TopNStrategy::rank_ordered,
                                       TopNStrategy::bound_and_refine, TopNStrategy::block_max};
    for (const AllowCase& allow : allow_cases(dense, order)) {
        // The masked full sort: the allowed documents in the full sort's order.
        std::vector<std::uint64_t> masked;
        for (const std::uint64_t doc : order)
            if (allow.flags.empty() || allow.flags[doc] != 0) masked.push_back(doc);
        std::optional<AllowedDocs> filter;
        if (!allow.flags.empty()) filter.emplace(allow.flags.data(), doc_count);
        const AllowedDocs* allowed = filter ? &*filter : nullptr;
        for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{10}, doc_count}) {
            if (n > doc_count) continue;
            const std::size_t expected = std::min<std::size_t>(n, masked.size());
            for (std::size_t s = 0; s < std::size(strategies); ++s) {
                std::vector<double> scores;
                std::vector<std::uint64_t> docs;
                if (!top_n(scratch, doc_count, terms, n, strategies[s], scores, docs, allowed)) continue;
                ++tally.applied[s];
                if (allowed != nullptr && s >= 2) ++tally.filtered_pruned[s];
                bool equal = docs.size() == expected && scores.size() == expected;
                for (std::size_t i = 0; equal && i < expected; ++i)
                    equal = docs[i] == masked[i] && same_bits(scores[i], dense[masked[i]]);
                check(equal, what + ", n " + std::to_string(n) + ", strategy " + std::to_string(s) + ", " +
                                 allow.name + " (" + set.name + "): the masked full sort's top n");
            }
        }
    }
}

void check_strategy_table() {
    const double idfs[] = {1.0, 0.5, 2.0, 0.0, -0.0, -1.0, kInf, kNaN, 1e308, 3.0};
    StrategyTally tally;
    QueryScratch scratch;
    for (const ColumnSet& set : {presence_columns(), entry_columns(), long_columns(), skewed_columns()}) {
        const std::size_t columns = set.columns.size();
        std::size_t row = 0;
        // Every query of one to three terms over the set's columns, repeated
        // terms included; the idfs run through the table, with plain ones
        // most of the time so that the pruning strategies apply.
        for (std::size_t length = 1; length <= 3; ++length) {
            std::size_t combinations = 1;
            for (std::size_t i = 0; i < length; ++i) combinations *= columns;
            for (std::size_t c = 0; c < combinations; ++c, ++row) {
                std::vector<QueryTerm> terms;
                std::size_t rest = c;
                for (std::size_t i = 0; i < length; ++i, rest /= columns) {
                    const bool plain = row % 3 != 0;
                    const double idf = plain ? idfs[(row + i) % 3] : idfs[(row / 3 + i) % std::size(idfs)];
                    terms.push_back({&set.columns[rest % columns], idf});
                }
                const std::string what = std::string(set.name) + " query " + std::to_string(row);
                check_query(set, terms, set.documents, scratch, tally, what);
                // Columns longer than the document count: the rest is ignored.
                check_query(set, terms, set.documents - 4, scratch, tally, what + " over fewer documents");
            }
        }
    }
    check(tally.applied[2] > 0, "strategy table: the rank-ordered walk applies to some query");
    check(tally.applied[3] > 0, "strategy table: bound-and-refine applies to some query");
    check(tally.applied[4] > 0, "strategy table: block-max applies to some query");
    for (std::size_t s = 2; s < 5; ++s)
        check(tally.filtered_pruned[s] > 0, "strategy table: strategy " + std::to_string(s) + " applies under a filter");
    std::printf(
        "strategy table: automatic %zu, exhaustive %zu, rank-ordered %zu, bound-and-refine %zu, block-max %zu results\n",
        tally.applied[0], tally.applied[1], tally.applied[2], tally.applied[3], tally.applied[4]);
    std::printf("strategy table, filtered: rank-ordered %zu, bound-and-refine %zu, block-max %zu results\n",
                tally.filtered_pruned[2], tally.filtered_pruned[3], tally.filtered_pruned[4]);
}

// The dense accumulator at large n on 20,000 documents, where a bar sampled
// from the sums filters the candidates: with the bar near 1.5n, as queries
// run, and at n / 2, where too few pass it and every primed selection is
// added and selected again. The sums must be left clear for the next query,
// so each setting runs its queries one after another on one scratch.
void check_sampled_bar() {
    const std::uint64_t doc_count = 20000;
    std::mt19937 random(13);
    std::vector<WeightColumn> columns;
    for (std::size_t term = 0; term < 3; ++term) {
        std::vector<double> dense(doc_count, 0.0);
        for (std::uint64_t doc = 0; doc < doc_count; ++doc)
            if (random() % (term + 3) == 0) dense[doc] = 0.125 * static_cast<double>(1 + random() % 16);
        dense[100 + term] = kNaN;
        columns.push_back(compress_column(dense));
    }
    const std::vector<std::vector<std::size_t>> queries = {{0}, {1, 2}, {0, 1, 2}, {2, 2}};
    for (const std::uint64_t percent : {std::uint64_t{150}, std::uint64_t{50}}) {
        QueryScratch scratch;
        scratch.dense.bar_rank_percent = percent;
        for (std::size_t q = 0; q < queries.size(); ++q) {
            std::vector<QueryTerm> terms;
            for (const std::size_t column : queries[q]) terms.push_back({&columns[column], q % 2 == 0 ? 1.0 : 0.5});
            const std::vector<double> dense = dense_fold(terms, doc_count);
            std::vector<std::uint64_t> order(doc_count);
            for (std::uint64_t doc = 0; doc < doc_count; ++doc) order[doc] = doc;
            std::stable_sort(order.begin(), order.end(),
                             [&](std::uint64_t a, std::uint64_t b) { return ranks_before(dense[a], a, dense[b], b); });
            for (const std::uint64_t n : {std::uint64_t{10}, std::uint64_t{1000}, std::uint64_t{2500}}) {
                std::vector<double> scores;
                std::vector<std::uint64_t> docs;
                top_n(scratch, doc_count, terms, n, TopNStrategy::exhaustive, scores, docs, nullptr);
                bool equal = docs.size() == n && scores.size() == n;
                for (std::size_t i = 0; equal && i < n; ++i)
                    equal = docs[i] == order[i] && same_bits(scores[i], dense[order[i]]);
                check(equal, "sampled bar at " + std::to_string(percent) + "% of n, query " + std::to_string(q) +
                                 ", n " + std::to_string(n) + ": the full sort's top n");
            }
        }
    }
}

// The next allowed document across word boundaries, at the ends and past
// them, against a plain scan of the flags.
void check_allowed_docs() {
    const std::vector<std::vector<std::uint64_t>> cases = {{}, {0}, {63}, {64}, {0, 63, 64, 127, 128, 129}, {129}};
    for (const std::uint64_t doc_count : {std::uint64_t{1}, std::uint64_t{64}, std::uint64_t{130}}) {
        for (const auto& set : cases) {
            std::vector<std::uint8_t> flags(doc_count, 0);
            for (const std::uint64_t doc : set)
                if (doc < doc_count) flags[doc] = 1;
            const AllowedDocs allowed(flags.data(), doc_count);
            for (std::uint64_t doc = 0; doc <= doc_count + 1; ++doc) {
                std::uint64_t expected = doc;
                while (expected < doc_count && flags[expected] == 0) ++expected;
                expected = std::min(expected, doc_count);
                const bool same = allowed.next(static_cast<DocId>(doc)) == expected &&
                                  (doc >= doc_count || allowed.contains(static_cast<DocId>(doc)) == (flags[doc] != 0));
                check(same, "allowed documents: next from " + std::to_string(doc) + " of " +
                                std::to_string(doc_count));
            }
        }
    }
}

std::vector<std::vector<std::string>> tokens_of(const text::AnalyzedTexts& analyzed) {
    std::vector<std::vector<std::string>> result(analyzed.size());
    for (std::size_t i = 0; i < analyzed.size(); ++i)
        analyzed.for_each_token(i, [&](std::string_view token) { result[i].emplace_back(token); });
    return result;
}

std::vector<std::string> analyze_one(const text::AnalyzerSettings& settings, std::string_view input) {
    text::Analyzer analyzer(settings);
    text::AnalyzedTexts out;
    analyzer.analyze(&input, 1, out);
    return tokens_of(out).at(0);
}

// The analyzer's steps one at a time, on hand-made texts whose tokens are known.
void check_analyzer() {
    using Tokens = std::vector<std::string>;
    text::AnalyzerSettings english;
    check(analyze_one(english, "The runners were RUNNING, and it's 2024!") == Tokens{"runner", "were", "run", "s", "2024"},
          "english: split, fold, Lucene's stop words, stems");
    text::AnalyzerSettings plain;
    plain.language = "none";
    plain.stop_choice = text::StopChoice::none;
    check(analyze_one(plain, "Stra\xC3\x9F" "e caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97 \xE5\xAD\x97") ==
              Tokens{"strasse", "caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xE6\x96\x87\xE5\xAD\x97", "\xE5\xAD\x97"},
          "none: full case folding, CJK bigrams, a lone ideograph stays");
    text::AnalyzerSettings folded = plain;
    folded.ascii_fold = true;
    folded.min_length = 2;
    folded.max_length = 4;
    check(analyze_one(folded, "Caf\xC3\xA9 e\xCC\x81t\xC3\xA9 a toolong") == Tokens{"cafe", "ete"},
          "ascii folding drops accents, composed or not; lengths in code points");
    check(analyze_one(plain, std::string_view("ab\xFF" "cd\xED\xA0\x80" "ef\0gh", 13)) == Tokens{"ab", "cd", "ef", "gh"},
          "bytes that are not UTF-8 separate tokens");
    text::AnalyzerSettings listed = plain;
    listed.stop_choice = text::StopChoice::listed;
    listed.stop_words = {"THE", "of"};
    check(analyze_one(listed, "The top of it") == Tokens{"top", "it"}, "listed stop words match folded tokens");

    bool refused = false;
    try {
        text::AnalyzerSettings unknown;
        unknown.language = "klingon";
        text::Analyzer analyzer(unknown);
    } catch (const std::invalid_argument& error) {
        refused = std::string(error.what()).find("'english'") != std::string::npos;
    }
    check(refused, "an unknown language is refused with the list of languages");

    // Over the thread pool: the same tokens, in the same order, as one pass.
    std::mt19937 random(7);
    const auto docs = random_docs(random, 2000, 500, 30);
    std::vector<std::string> texts;
    for (const auto& doc : docs) {
        std::string text;
        for (const auto& word : doc) text += word + "ing, ";
        texts.push_back(text);
    }
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    text::Analyzer analyzer(english);
    text::AnalyzedTexts serial;
    analyzer.analyze(views.data(), views.size(), serial);
    set_thread_count(2);
    CorpusCounter counter;
    count_analyzed(analyze_texts(analyzer, views), counter);
    set_thread_count(1);
    const CountedCorpus corpus = counter.finish();
    const auto expected = tokens_of(serial);
    bool same = corpus.freq.doc_count() == expected.size();
    for (std::size_t d = 0; same && d < expected.size(); ++d) {
        std::size_t length = 0;
        corpus.freq.for_each_in(d, [&](TermId, std::uint64_t count) { length += count; });
        same = length == expected[d].size() && corpus.lengths[d] == expected[d].size();
    }
    check(same, "analysis over two threads counts the tokens of one pass");
}

// An update's edit of postings, counts and rank index against a build from
// the edited counts: equal, or (the rank index) refused when the old
// documents changed order among themselves, where the old ranks cannot map.
struct EditCase {
    const char* name;
    std::vector<double> old_weights;
    std::vector<std::uint8_t> removed;  // empty: an addition
    std::vector<double> new_weights;    // of the documents after the edit
    bool reorders;
};

void add_patterned_document(FreqStore& freq, std::uint64_t doc) {
    for (TermId term = 0; term < 5; ++term)
        if ((doc + term) % (term + 2) == 0 || doc % 5 == term) freq.add_entry(term, 1 + (doc + term) % 3);
    freq.end_document();
}

FreqStore patterned_counts(std::uint64_t first, std::uint64_t count) {
    FreqStore freq;
    for (std::uint64_t doc = first; doc < first + count; ++doc) add_patterned_document(freq, doc);
    return freq;
}

// Each column's range read from its ranks is the one a pass over its weights
// finds, bit for bit (zeros of either sign, NaN and unranked weights included).
void check_ranked_ranges(const Postings& postings, const std::vector<double>& weights,
                         const std::shared_ptr<const RankIndex>& index, const std::string& name) {
    auto listed = std::make_shared<ListedStore>();
    listed->docs = std::make_shared<const SharedArray<DocId>>(postings.docs);
    listed->weight_by_doc = weights;
    listed->rank_index = index;
    auto bits = [](double value) {
        std::uint64_t pattern;
        std::memcpy(&pattern, &value, sizeof pattern);
        return pattern;
    };
    for (TermId term = 0; term + 1 < postings.offsets.size(); ++term) {
        WeightColumn ranked;
        ranked.length = weights.size();
        ranked.listed = listed;
        ranked.listed_begin = postings.begin(term);
        ranked.listed_end = postings.end(term);
        WeightColumn scanned = ranked;
        summarize_ranked(ranked);
        summarize_listed(scanned);
        check(bits(ranked.listed_max) == bits(scanned.listed_max) && bits(ranked.listed_min) == bits(scanned.listed_min) &&
                  ranked.listed_has_nan == scanned.listed_has_nan,
              name + ": range of term " + std::to_string(term) + " from its ranks");
    }
}

// An array may be edited in place only through its sole handle on a vector
// it owns whole.
void check_sole_vectors() {
    SharedArray<DocId> alone(std::vector<DocId>{1, 2, 3});
    check(alone.sole_vector() != nullptr, "sole vector: an array alone");
    {
        const SharedArray<DocId> copy = alone;
        check(alone.sole_vector() == nullptr, "sole vector: an array with a copy");
        check(copy.slice(0, 2).sole_vector() == nullptr, "sole vector: a slice");
    }
    auto held = std::make_shared<const std::vector<DocId>>(std::vector<DocId>{1});
    check(SharedArray<DocId>(held).sole_vector() == nullptr, "sole vector: a vector built const");
    const DocId mapped[] = {4, 5};
    check(SharedArray<DocId>(mapped, 2, held).sole_vector() == nullptr, "sole vector: a view");
}

void check_edits() {
    const std::vector<EditCase> cases = {
        {"addition in order", {3, 1, 2, 2, 0.5, kNaN}, {}, {1.5, 0.5, 1, 1, 0.25, kNaN, 1.25, 0.0}, false},
        {"addition breaking a tie", {3, 1, 2, 2, 0.5, kNaN}, {}, {3, 1, 2.5, 2, 0.5, kNaN, 9}, false},
        {"addition making a tie", {3, 1, 2, 2.5, 0.5, 1}, {}, {3, 1, 2, 2, 0.5, 1, 1}, true},
        {"addition reversing two", {3, 1, 2, 2, 0.5, kInf}, {}, {1, 3, 2, 2, 0.5, kInf, 0}, true},
        {"removal in order", {3, 1, 2, 2, 0.5, kNaN}, {0, 1, 0, 0, 1, 0}, {3, 2, 2, kNaN}, false},
        {"removal breaking a tie", {3, 1, 2, 2, 0.5, -1}, {1, 0, 0, 0, 0, 0}, {1, 2, 3, 0.5, -1}, true},
        {"removal of every document", {3, 1}, {1, 1}, {}, false},
        {"addition among zeros of both signs", {0.0, -0.0, 2, 0.0}, {}, {0.0, -0.0, 2, 0.0, -0.0, 1}, false},
        {"removal among unranked weights", {kNaN, 2, -kInf, 1, -2}, {0, 0, 1, 0, 0}, {kNaN, 2, 1, -2}, false},
    };
    for (const EditCase& c : cases) {
        const std::uint64_t old_n = c.old_weights.size();
        const FreqStore old_freq = patterned_counts(0, old_n);
        const Postings old_postings = build_postings(old_freq, old_n, 5);
        const auto old_index = build_rank_index(old_freq, old_postings, c.old_weights);
        const FreqStore added = patterned_counts(old_n, c.removed.empty() ? c.new_weights.size() - old_n : 0);
        const FreqStore freq = c.removed.empty() ? old_freq.appended(added) : old_freq.kept(c.removed);
        const DocumentEdit edit = c.removed.empty() ? DocumentEdit(old_n, added) : DocumentEdit(old_n, c.removed);
        const std::string name = std::string("edit, ") + c.name;
        Postings added_postings;
        const Postings postings = edited_postings(old_postings.offsets, old_postings.docs->data(), edit, 5, added_postings);
        const Postings built = build_postings(freq, freq.doc_count(), 5);
        check(postings.offsets == built.offsets && *postings.docs == *built.docs, name + ": postings");
        const std::vector<std::uint16_t> old_counts = posting_small_counts(old_freq, old_postings, old_n);
        const std::vector<std::uint16_t> added_counts =
            posting_small_counts(added, added_postings, added.doc_count());
        check(edited_parallel(old_postings.offsets, old_postings.docs->data(), old_counts.data(), edit, postings,
                              added_postings, added_counts.data()) ==
                  posting_small_counts(freq, built, freq.doc_count()),
              name + ": counts");
        const auto index = edited_rank_index(*old_index, old_postings.offsets, edit, postings, added_postings, c.new_weights);
        check((index == nullptr) == c.reorders, name + ": refused exactly when the old documents reorder");
        // The edited store, in place and copied, against one counted afresh.
        FreqStore counted;
        for (std::uint64_t doc = 0; doc < old_n + added.doc_count(); ++doc)
            if (c.removed.empty() || c.removed[doc] == 0) add_patterned_document(counted, doc);
        FreqStore in_place = old_freq;
        if (c.removed.empty()) {
            in_place.append(added);
        } else {
            in_place.keep(c.removed);
        }
        for (const FreqStore* edited : {static_cast<const FreqStore*>(&in_place), &freq})
            check(edited->doc_offsets() == counted.doc_offsets() && edited->encoded() == counted.encoded() &&
                      edited->entry_count() == counted.entry_count(),
                  name + (edited == &in_place ? ": store edited in place" : ": store edited as a copy"));
        const auto fresh = build_rank_index(freq, built, c.new_weights);
        check_ranked_ranges(built, c.new_weights, fresh, name);
        auto same = [](const auto& a, const auto& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); };
        if (!c.removed.empty()) {
            // Compacting the old arrays in place gives what new ones hold.
            auto docs = std::make_shared<std::vector<DocId>>(*old_postings.docs);
            Postings none;
            const Postings compacted = edited_postings(old_postings.offsets, docs->data(), edit, 5, none, docs);
            check(compacted.docs == docs && compacted.offsets == built.offsets && *compacted.docs == *built.docs,
                  name + ": postings compacted in place");
            auto ranks = std::make_shared<std::vector<DocId>>(old_index->ranks.begin(), old_index->ranks.end());
            RankIndex old_copy = *old_index;
            old_copy.ranks = SharedArray<DocId>(ranks);
            const auto in_place =
                edited_rank_index(old_copy, old_postings.offsets, edit, postings, none, c.new_weights, ranks);
            check((in_place == nullptr) == c.reorders && (!in_place || (in_place->ranks.data() == ranks->data() &&
                                                                        same(in_place->ranks, fresh->ranks))),
                  name + ": ranks compacted in place");
        }
        if (!index) continue;
        auto same_bits = [](const auto& a, const auto& b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                              [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; });
        };
        check(same(index->ranks, fresh->ranks) && same(index->doc_of_rank, fresh->doc_of_rank) &&
                  same_bits(index->weight_of_rank, fresh->weight_of_rank) &&
                  same(index->unranked_docs, fresh->unranked_docs) && index->ranked_count == fresh->ranked_count,
              name + ": rank index");
    }
}

// Logarithms of document frequencies, kept per whole number, are the bits
// std::log gives, for whole, fractional, huge, negative and odd values,
// asked for in any order and more than once.
void check_count_logs() {
    const std::vector<double> frequencies = {3.0, 1.0, 0.0, -0.0, 3.0, 2.5, 65535.0, 65536.0, 1e300, -1.0, -0.5,
                                             kNaN, kInf, 1.0, 0.0, 7.0, 65535.0};
    for (const double offset : {0.5, 1.0}) {
        CountLogs logs(offset);
        for (const double d : frequencies) {
            const double expected = std::log(offset + d);
            const double got = logs(d);
            check(std::memcmp(&expected, &got, sizeof got) == 0 || (std::isnan(expected) && std::isnan(got)),
                  "count logs: ln(" + std::to_string(offset) + " + " + std::to_string(d) + ")");
        }
    }
}

// Postings built with list sizes given beforehand equal those counted, and
// sizes that are not the counts (too long, too short, the same total spread
// otherwise, too few terms) are counted after all.
void check_postings_from_sizes() {
    const FreqStore freq = patterned_counts(0, 40);
    const Postings counted = build_postings(freq, freq.doc_count(), 5);
    auto shifted = [&](std::size_t from, std::size_t to) {
        std::vector<std::uint64_t> offsets = counted.offsets;
        for (std::size_t id = from + 1; id <= to; ++id) ++offsets[id];
        return offsets;
    };
    const std::vector<std::pair<const char*, std::vector<std::uint64_t>>> cases = {
        {"the counts", counted.offsets},
        {"one list an entry too long", shifted(1, 5)},
        {"one entry moved between lists", shifted(1, 2)},
        {"the total an entry short", [&] { auto o = counted.offsets; for (auto& at : o) at = at > 0 ? at - 1 : 0; return o; }()},
        {"too few terms", std::vector<std::uint64_t>(counted.offsets.begin(), counted.offsets.begin() + 3)},
        {"no offsets", {}},
    };
    for (const auto& [name, offsets] : cases) {
        const Postings built = build_postings(freq, freq.doc_count(), 5, offsets);
        check(built.offsets == counted.offsets && *built.docs == *counted.docs,
              std::string("postings from sizes, ") + name);
    }
}

// Packed lists decode to what was packed, block by block and whole, and
// their headers and block numbering agree with the entries.
void check_packed_postings() {
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
        DocId first;
        std::uint32_t largest_gap;  // gaps drawn in [1, largest_gap]
        std::uint16_t largest_count;
    };
    const std::vector<Case> cases = {
        {"no lists", {}, 0, 1, 1},
        {"empty lists", {0, 0, 0}, 0, 1, 1},
        {"one entry", {1}, 7, 1, 1},
        {"127, 128 and 129 entries", {127, 128, 129}, 0, 50, 3},
        {"consecutive documents (0-bit gaps)", {300, 0, 128}, 5, 1, 1},
        {"counts up to 65535", {260}, 0, 9, 65535},
        {"documents up to 2^32-1", {3, 130}, std::numeric_limits<DocId>::max() - 400, 3, 2},
        {"full-width gaps", {2, 1}, 0, std::numeric_limits<DocId>::max(), 1},
        {"many short lists", std::vector<std::size_t>(500, 3), 0, 1000, 40},
    };
    std::mt19937 random(21);
    for (const Case& c : cases) {
        std::vector<std::uint64_t> offsets{0};
        std::vector<DocId> docs;
        std::vector<std::uint16_t> counts;
        for (std::size_t length : c.lengths) {
            std::uint64_t doc = c.first;
            for (std::size_t i = 0; i < length; ++i) {
                if (i > 0) {
                    const std::uint64_t gap = std::uniform_int_distribution<std::uint64_t>(1, c.largest_gap)(random);
                    doc = std::min<std::uint64_t>(doc + gap, std::numeric_limits<DocId>::max() - (length - 1 - i));
                }
                docs.push_back(static_cast<DocId>(doc));
                counts.push_back(i % 5 == 0 ? c.largest_count
                                            : static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(
                                                  0, c.largest_count)(random)));
            }
            offsets.push_back(docs.size());
        }
        const std::string name = std::string("packed postings, ") + c.name;
        const PackedPostings packed(offsets, docs.data(), counts.data());
        check(packed.entries() == docs.size() && packed.list_count() == c.lengths.size(), name + ": sizes");
        std::vector<DocId> all_docs(docs.size());
        std::vector<std::uint16_t> all_counts(counts.size());
        packed.decode_all(all_docs.data(), all_counts.data());
        check(all_docs == docs && all_counts == counts, name + ": decoded whole");
        bool blocks_agree = true;
        DocId block_docs[PackedPostings::kDocRoom];
        std::uint32_t block_counts[PackedPostings::kEntries];
        for (std::size_t l = 0; l < packed.list_count(); ++l) {
            for (std::size_t e = offsets[l]; e < offsets[l + 1]; ++e) {
                const std::size_t b = packed.block_of(l, e);
                const std::size_t begin = packed.block_begin(l, b);
                const std::size_t n = packed.decode(b, block_docs, block_counts);
                blocks_agree &= packed.list_of(e) == l && begin <= e && e < begin + n &&
                                (begin - offsets[l]) % PackedPostings::kEntries == 0 &&
                                std::min<std::uint64_t>(offsets[l + 1], begin + PackedPostings::kEntries) == begin + n &&
                                block_docs[e - begin] == docs[e] && block_counts[e - begin] == counts[e] &&
                                packed.block(b).first == docs[begin] && packed.block(b).last == docs[begin + n - 1];
            }
        }
        check(blocks_agree, name + ": blocks, headers and numbering");
    }
    // Every gap width 0..32 and every count width 0..16 has its own decoder,
    // a block decodes in chunks of 32, and the last chunk of a short block
    // reads into what follows it: each width runs in two full blocks and a
    // partial one (two full chunks and a short one) where documents allow,
    // starting at document 0 and ending at 2^32 - 1, beside a lone short list.
    // A block packs each document's gap from the one four before it: here
    // one gap in four is drawn and the others are 1, so that every such gap
    // is a drawn one and the block takes the width it is drawn at. Counts
    // are packed less their least (up to 255): each row draws its counts
    // above a base of its own, some past 255, and each block holds that
    // base and base + 2^width - 1.
    bool widths_decode = true;
    bool widths_taken = true;
    for (unsigned gap_bits = 0; gap_bits <= 32; ++gap_bits) {
        const unsigned count_bits = gap_bits % 17;
        // A drawn gap less one; a 32-bit one fits once, from 0 to 2^32 - 1.
        const std::uint64_t top_gap = (std::uint64_t{1} << gap_bits) - 1 - (gap_bits == 32 ? 1 : 0);
        const std::uint32_t top_count = (std::uint32_t{1} << count_bits) - 1;
        const std::uint32_t count_base = std::min<std::uint32_t>(gap_bits * 37 % 300, 65535 - top_count);
        const std::uint32_t packed_base = std::min<std::uint32_t>(count_base, 255);
        unsigned packed_count_bits = 0;
        while ((count_base - packed_base + top_count) >> packed_count_bits != 0) ++packed_count_bits;
        auto drawn = [](std::size_t i) { return i % PackedPostings::kLanes == 1; };
        // As many entries as gaps of that width leave room for below 2^32.
        std::size_t length = 2 * PackedPostings::kEntries + 44;
        while (length > 2 && (length - 1) + (length + 2) / 4 * top_gap > std::numeric_limits<DocId>::max()) --length;
        std::vector<std::uint64_t> offsets{0};
        std::vector<DocId> docs;
        std::vector<std::uint16_t> counts;
        for (const bool at_top : {false, true}) {
            std::vector<std::uint64_t> list{0};
            for (std::size_t i = 1; i < length; ++i) {
                // Each block's first drawn gap at the top of its width.
                std::uint64_t gap = 0;
                if (drawn(i))
                    gap = i % PackedPostings::kEntries == 1
                              ? top_gap
                              : std::uniform_int_distribution<std::uint64_t>(0, top_gap)(random);
                list.push_back(list.back() + gap + 1);
            }
            const std::uint64_t shift = at_top ? std::numeric_limits<DocId>::max() - list.back() : 0;
            for (std::size_t i = 0; i < length; ++i) {
                docs.push_back(static_cast<DocId>(list[i] + shift));
                const std::size_t slot = i % PackedPostings::kEntries;
                counts.push_back(static_cast<std::uint16_t>(
                    count_base + (slot == 0 ? top_count
                                  : slot == 1 ? 0
                                              : std::uniform_int_distribution<std::uint32_t>(0, top_count)(random))));
            }
            offsets.push_back(docs.size());
        }
        docs.push_back(3);
        counts.push_back(static_cast<std::uint16_t>(count_base + top_count));
        offsets.push_back(docs.size());
        const PackedPostings packed(offsets, docs.data(), counts.data());
        std::vector<DocId> all_docs(docs.size());
        std::vector<std::uint16_t> all_counts(counts.size());
        packed.decode_all(all_docs.data(), all_counts.data());
        widths_decode &= all_docs == docs && all_counts == counts;
        const unsigned expected_gap_bits = length > 1 ? gap_bits : 0;
        widths_taken &= packed.block(0).gap_bits() == expected_gap_bits &&
                        packed.block(0).count_bits() == packed_count_bits && packed.block(0).count_base() == packed_base;
        if (!(all_docs == docs && all_counts == counts))
            std::fprintf(stderr, "gap width %u, count width %u: decoded otherwise\n", gap_bits, count_bits);
    }
    check(widths_decode, "packed postings: every gap and count width decodes, in full and partial blocks");
    check(widths_taken, "packed postings: each width row packs at the width it is for");

    // Consecutive documents with counts of one pack in no bits at all.
    std::vector<DocId> run(256);
    for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<DocId>(1000 + i);
    const std::vector<std::uint16_t> zeros(run.size(), 0);
    const PackedPostings dense({0, run.size()}, run.data(), zeros.data());
    check(dense.block(0).gap_bits() == 0 && dense.block(0).count_bits() == 0 && dense.block_count() == 2,
          "packed postings: a run of consecutive documents takes 0-bit gaps");
    bool refused = false;
    const std::vector<DocId> repeated{3, 3};
    try {
        PackedPostings({0, 2}, repeated.data(), zeros.data());
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    check(refused, "packed postings: a repeated document is refused");
}

// ---- packed lists edited block by block ----

// Lists of (document, count) entries, documents ascending in each.
using EntryLists = std::vector<std::vector<std::pair<DocId, std::uint16_t>>>;

struct PackedEditCase {
    const char* name;
    std::uint64_t doc_count;
    EntryLists lists;
    // The edit: the documents removed, or else the documents added, each as
    // its (list, count) entries.
    std::vector<std::uint64_t> removed;
    std::vector<std::vector<std::pair<TermId, std::uint16_t>>> added;
    std::size_t list_count;  // after the edit
};

// Headers, block numbering, offsets and payload, word for word.
bool same_layout(const PackedPostings& a, const PackedPostings& b) {
    if (a.offsets() != b.offsets() || a.block_count() != b.block_count() ||
        !std::equal(a.payload().begin(), a.payload().end(), b.payload().begin(), b.payload().end()))
        return false;
    for (std::size_t l = 0; l <= a.list_count(); ++l)
        if (a.first_block(l) != b.first_block(l)) return false;
    for (std::size_t k = 0; k < a.block_count(); ++k) {
        const PackedPostings::Block& x = a.block(k);
        const PackedPostings::Block& y = b.block(k);
        if (x.first != y.first || x.last != y.last || x.payload != y.payload || x.shape != y.shape) return false;
    }
    return true;
}

// ---- packed lists taken from stored parts ----

// The parts of `packed` as a file holds them, each copied so that a case
// may damage it.
struct PackedParts {
    std::vector<std::uint64_t> offsets;
    std::vector<PackedPostings::Block> blocks;
    std::vector<std::uint32_t> payload;
};

PackedParts parts_of(const PackedPostings& packed) {
    return {packed.offsets(), {packed.blocks().begin(), packed.blocks().end()},
            {packed.payload().begin(), packed.payload().end()}};
}

// The fault checked() names for `parts`, empty when it takes them.
std::string checked_fault(const PackedParts& parts, std::uint64_t doc_limit) {
    try {
        PackedPostings::checked(parts.offsets, parts.blocks, parts.payload, doc_limit);
    } catch (const std::invalid_argument& fault) {
        return fault.what();
    }
    return {};
}

void check_packed_postings_from_parts() {
    // Lists of three blocks (the last short), of exactly one full block, of
    // one entry, an empty one; counts past one byte and gaps of 32 bits.
    std::vector<std::uint64_t> offsets{0};
    std::vector<DocId> docs;
    std::vector<std::uint16_t> counts;
    auto add_list = [&](std::size_t length, DocId first, DocId step, std::uint16_t count) {
        for (std::size_t i = 0; i < length; ++i) {
            docs.push_back(static_cast<DocId>(first + i * step));
            counts.push_back(static_cast<std::uint16_t>(count + i % 7));
        }
        offsets.push_back(docs.size());
    };
    add_list(300, 0, 3, 1);
    add_list(128, 5, 1, 300);
    add_list(0, 0, 1, 1);
    add_list(2, 1, std::numeric_limits<DocId>::max() - 1, 65529);
    add_list(1, 7, 1, 2);
    const PackedPostings packed(offsets, docs.data(), counts.data());
    const std::uint64_t doc_limit = std::uint64_t{std::numeric_limits<DocId>::max()} + 1;
    const PackedParts whole = parts_of(packed);
    check(checked_fault(whole, doc_limit).empty(), "packed postings from parts: a packing's own parts are taken");
    const PackedPostings again = PackedPostings::checked(whole.offsets, whole.blocks, whole.payload, doc_limit);
    check(same_layout(again, packed), "packed postings from parts: the same lists, block for block");
    std::vector<DocId> all_docs(docs.size());
    std::vector<std::uint16_t> all_counts(counts.size());
    again.decode_all(all_docs.data(), all_counts.data());
    check(all_docs == docs && all_counts == counts, "packed postings from parts: decoded as packed");

    const std::size_t short_block = 2;  // the first list's last, 44 entries
    const std::size_t wide_block = 4;   // the two documents 0 and 2^32 - 1 apart
    struct Case {
        const char* name;
        std::function<void(PackedParts&)> damage;
        std::uint64_t doc_limit;
        const char* fault;
    };
    // Words that n values of `bits` bits take across the lanes.
    auto words_of = [](std::size_t n, unsigned bits) {
        const std::size_t rows = (n + PackedPostings::kLanes - 1) / PackedPostings::kLanes;
        return (rows * bits + 31) / 32 * PackedPostings::kLanes;
    };
    const std::vector<Case> cases = {
        {"offsets not from 0", [](PackedParts& p) { p.offsets[0] = 1; }, doc_limit, "start at 0"},
        {"offsets descending", [](PackedParts& p) { p.offsets[3] = 2; }, doc_limit, "descend"},
        {"a block too many", [](PackedParts& p) { p.blocks.push_back(p.blocks.back()); }, doc_limit, "are stored"},
        {"a block too few", [](PackedParts& p) { p.blocks.pop_back(); }, doc_limit, "are stored"},
        {"lists moved between blocks", [](PackedParts& p) { p.offsets[1] = 256; }, doc_limit, "entries, but its list"},
        {"no spare words", [](PackedParts& p) { p.payload.resize(10); }, doc_limit, "spare words"},
        {"spare words short", [](PackedParts& p) { p.payload.pop_back(); }, doc_limit, "runs past the payload"},
        {"a word too many", [](PackedParts& p) { p.payload.push_back(0); }, doc_limit, "but the blocks take"},
        {"gaps of 33 bits", [](PackedParts& p) { p.blocks[0].shape = (p.blocks[0].shape & ~0xFFu) | 33; },
         doc_limit, "more than 32 and 16"},
        {"counts of 17 bits", [](PackedParts& p) { p.blocks[0].shape = (p.blocks[0].shape & ~0xFF00u) | 17 << 8; },
         doc_limit, "more than 32 and 16"},
        {"fewer entries", [](PackedParts& p) { p.blocks[0].shape -= 1u << 16; }, doc_limit, "entries, but its list"},
        {"a payload moved", [](PackedParts& p) { p.blocks[1].payload += 4; }, doc_limit, "packing puts it at"},
        {"a first document off", [](PackedParts& p) { ++p.blocks[1].first; }, doc_limit, "first and last documents"},
        {"a last document off", [](PackedParts& p) { --p.blocks[1].last; }, doc_limit, "first and last documents"},
        {"blocks overlapping",
         [](PackedParts& p) {
             p.blocks[1].first -= 200;
             p.blocks[1].last -= 200;
         },
         doc_limit, "past the block before it"},
        {"a document at the limit", [](PackedParts&) {}, std::numeric_limits<DocId>::max(), "not below"},
        // The second document's gap from the first, less one, all ones: it
        // wraps to the first, which the header states as both ends.
        {"documents wrapping",
         [&](PackedParts& p) {
             PackedPostings::Block& block = p.blocks[wide_block];
             p.payload[block.payload] = 0;
             p.payload[block.payload + 1] = 0xFFFFFFFFu;
             block.last = block.first;
         },
         doc_limit, "not strictly ascending"},
        {"counts past 16 bits",
         [&](PackedParts& p) {
             // Counts of 16 bits above a base of 255.
             const PackedPostings::Block& block = p.blocks[wide_block];
             const std::size_t counts_at = block.payload + words_of(block.entries(), block.gap_bits());
             std::fill(p.payload.begin() + counts_at, p.payload.begin() + counts_at + PackedPostings::kLanes, 0xFFFFu);
         },
         doc_limit, "past 16 bits"},
        {"a base below the least count",
         [&](PackedParts& p) {
             // Every count of the block past its base.
             const PackedPostings::Block& block = p.blocks[short_block];
             const std::size_t counts_at = block.payload + words_of(block.entries(), block.gap_bits());
             std::fill(p.payload.begin() + counts_at, p.payload.begin() + p.blocks[short_block + 1].payload,
                       0xFFFFFFFFu);
         },
         doc_limit, "not less their least"},
    };
    for (const Case& c : cases) {
        PackedParts parts = whole;
        c.damage(parts);
        const std::string fault = checked_fault(parts, c.doc_limit);
        check(fault.find(c.fault) != std::string::npos,
              std::string("packed postings from parts, ") + c.name + ": refused as '" + c.fault + "', got '" + fault +
                  "'");
    }
}

// `length` entries from `first`, `step` documents apart, counts by `count(i)`.
template <class Count>
std::vector<std::pair<DocId, std::uint16_t>> entry_run(std::uint64_t first, std::size_t length, std::uint64_t step,
                                                       Count count) {
    std::vector<std::pair<DocId, std::uint16_t>> entries;
    for (std::size_t i = 0; i < length; ++i)
        entries.emplace_back(static_cast<DocId>(first + i * step), static_cast<std::uint16_t>(count(i)));
    return entries;
}

std::vector<PackedEditCase> packed_edit_cases() {
    std::mt19937 random(41);
    auto small = [&random](std::size_t) { return random() % 5; };
    auto large = [&random](std::size_t i) { return i % 7 == 0 ? 65535 : 256 + random() % 65280; };
    // Random lists over `doc_count` documents, of the given lengths at most.
    auto random_lists = [&random](std::uint64_t doc_count, const std::vector<std::size_t>& lengths) {
        EntryLists lists;
        for (const std::size_t length : lengths) {
            std::vector<std::pair<DocId, std::uint16_t>> list;
            for (std::uint64_t doc = 0; doc < doc_count; ++doc)
                if (random() % doc_count < length) list.emplace_back(static_cast<DocId>(doc), 1 + random() % 300);
            lists.push_back(std::move(list));
        }
        return lists;
    };
    // `docs` added documents, document d holding list l where has(d, l).
    auto added_docs = [&random](std::size_t docs, std::size_t lists, auto has, auto count) {
        std::vector<std::vector<std::pair<TermId, std::uint16_t>>> added(docs);
        for (std::size_t d = 0; d < docs; ++d)
            for (std::size_t l = 0; l < lists; ++l)
                if (has(d, l)) added[d].emplace_back(static_cast<TermId>(l), static_cast<std::uint16_t>(count(d)));
        return added;
    };
    std::vector<std::uint64_t> one_in_three;
    for (std::uint64_t doc = 1; doc < 3000; doc += 3) one_in_three.push_back(doc);
    std::vector<std::uint64_t> all_of_300(300);
    for (std::uint64_t doc = 0; doc < 300; ++doc) all_of_300[doc] = doc;
    std::vector<std::uint64_t> emptying{3, 4, 9};
    for (std::uint64_t doc = 300; doc < 500; ++doc) emptying.push_back(doc);
    // Additions to lists of 120, 127, 128, 129, 250 and 256 entries: 20, 1,
    // 5, 300, 6 and none, so lists fill their last block, cross one edge or
    // several, or end on a full block.
    const std::size_t crossing_lengths[] = {120, 127, 128, 129, 250, 256};
    const std::size_t crossing_added[] = {20, 1, 5, 300, 6, 0};
    EntryLists crossing;
    for (const std::size_t length : crossing_lengths) crossing.push_back(entry_run(3, length, 17, small));
    const std::uint64_t top = std::numeric_limits<DocId>::max();  // no document has this id
    return {
        {"removals at list starts, ends and block edges", 2000,
         {entry_run(0, 400, 1, small), entry_run(5, 129, 5, small), entry_run(1000, 128, 1, small),
          entry_run(7, 1, 1, small), {}},
         {0, 399, 127, 128, 255, 256, 5, 1000, 1127},
         {},
         5},
        {"removals emptying lists", 1000,
         {entry_run(3, 1, 1, small), {{3, 1}, {4, 2}, {9, 3}}, entry_run(300, 200, 1, small),
          entry_run(0, 1000, 1, small)},
         emptying,
         {},
         4},
        {"one document in three removed", 3000, random_lists(3000, {2900, 700, 129, 40, 3, 0}), one_in_three, {}, 6},
        {"every document removed", 300, random_lists(300, {300, 150, 10}), all_of_300, {}, 3},
        {"removals among counts past 255", 800, {entry_run(0, 700, 1, large), entry_run(2, 200, 3, large)},
         {1, 2, 130, 131, 500},
         {},
         2},
        {"additions to empty and new lists", 500,
         {{}, {{1, 1}, {2, 1}}},
         {},
         added_docs(3, 4, [](std::size_t d, std::size_t l) { return l != 1 || d == 2; }, small),
         4},
        {"additions crossing block edges", 5000, crossing, {},
         added_docs(300, 6, [&](std::size_t d, std::size_t l) { return d < crossing_added[l]; }, small), 6},
        {"additions of counts past 255", 900, {entry_run(0, 300, 2, large), entry_run(1, 128, 5, small)}, {},
         added_docs(140, 3, [](std::size_t d, std::size_t l) { return (d + l) % 2 == 0 || l == 1; }, large), 3},
        {"additions up to document 2^32 - 2", top - 130,
         {entry_run(top - 130 - 300, 300, 1, small), entry_run(top - 140, 3, 4, large)},
         {},
         added_docs(130, 2, [](std::size_t d, std::size_t l) { return l == 0 || d % 9 == 0; }, small),
         2},
    };
}

// The lists of `c` and its edit, applied to them unpacked and packed afresh:
// what an edit of the packed lists must give, word for word.
struct PackedEditRun {
    std::vector<std::uint64_t> old_offsets;
    std::vector<DocId> old_docs;
    std::vector<std::uint16_t> old_counts;
    FreqStore added;
    std::vector<std::uint8_t> flags;
    std::unique_ptr<DocumentEdit> edit;
    Postings added_postings;
    std::vector<std::uint16_t> added_counts;
    Postings expected;
    std::vector<std::uint16_t> expected_counts;
};

void run_unpacked(PackedEditRun& run, const EntryLists& lists, std::uint64_t doc_count,
                  const std::vector<std::uint64_t>& removed,
                  const std::vector<std::vector<std::pair<TermId, std::uint16_t>>>& added, std::size_t list_count) {
    run.old_offsets = {0};
    for (const auto& list : lists) {
        for (const auto& [doc, count] : list) {
            run.old_docs.push_back(doc);
            run.old_counts.push_back(count);
        }
        run.old_offsets.push_back(run.old_docs.size());
    }
    for (const auto& doc : added) {
        for (const auto& [term, count] : doc) run.added.add_entry(term, count);
        run.added.end_document();
    }
    if (added.empty()) {
        run.flags.assign(doc_count, 0);
        for (const std::uint64_t doc : removed) run.flags[doc] = 1;
        run.edit = std::make_unique<DocumentEdit>(doc_count, run.flags);
    } else {
        run.edit = std::make_unique<DocumentEdit>(doc_count, run.added);
    }
    run.expected = edited_postings(run.old_offsets, run.old_docs.data(), *run.edit, list_count, run.added_postings);
    run.added_counts = posting_small_counts(run.added, run.added_postings, run.added.doc_count());
    run.expected_counts = edited_parallel(run.old_offsets, run.old_docs.data(), run.old_counts.data(), *run.edit,
                                          run.expected, run.added_postings, run.added_counts.data());
}

struct NoVisit {
    void operator()(std::size_t, const DocId*, const std::uint32_t*, std::size_t) {}
    void end_list() {}
};

void check_weighed_packed_edit(const PackedEditRun& run, const PackedPostings& old, std::size_t list_count,
                                const PackedPostings& fresh, const std::vector<double>& doc_values, double k,
                                const std::string& name) {
    ListedStore store;
    store.doc_values = std::vector<double>(doc_values);
    store.formula.kind = CountFormula::Kind::bm25;
    store.formula.k = k;
    std::vector<std::uint64_t> offsets;
    const std::vector<ListedSummary> summaries =
        edit_packed_counts_store(store, old, *run.edit, run.added_postings, run.added_counts.data(), list_count,
                                 offsets);
    check(same_layout(*store.packed, fresh) && offsets == run.expected.offsets,
          name + ": the store's lists as packed afresh");
    auto fresh_store = std::make_shared<ListedStore>();
    fresh_store->packed = std::make_shared<const PackedPostings>(fresh);
    fresh_store->doc_values = std::vector<double>(doc_values);
    fresh_store->formula = store.formula;
    build_block_maxima(*fresh_store);
    check(same_maxima(store.block_max, fresh_store->block_max), name + ": block maxima as built over the fresh packing");
    std::size_t wrong = summaries.size() == list_count ? 0 : 1;
    for (std::size_t l = 0; l < list_count && wrong == 0; ++l) {
        WeightColumn column;
        column.listed = fresh_store;
        column.listed_begin = fresh.offsets()[l];
        column.listed_end = fresh.offsets()[l + 1];
        summarize_listed(column);
        wrong += !same_bits(summaries[l].max, column.listed_max) || !same_bits(summaries[l].min, column.listed_min) ||
                 summaries[l].has_nan != column.listed_has_nan;
    }
    check(wrong == 0, name + ": every list's range as a scan in order finds it");
    // A fit packs through the same pass from unpacked lists.
    ListedStore fitted;
    fitted.doc_values = std::vector<double>(doc_values);
    fitted.formula = store.formula;
    const std::vector<ListedSummary> fitted_summaries = pack_counts_store(
        fitted, run.expected.offsets, run.expected.docs->data(), run.expected_counts.data());
    check(same_layout(*fitted.packed, fresh) && same_maxima(fitted.block_max, store.block_max) &&
              fitted_summaries.size() == summaries.size(),
          name + ": a fit's packing of the edited lists");
    // Packed in parts of a few entries on two threads and joined: the same words.
    set_thread_count(2);
    for (const std::size_t entries_per_part : {1, 5, 300}) {
        ListedStore in_parts;
        in_parts.doc_values = std::vector<double>(doc_values);
        in_parts.formula = store.formula;
        const std::vector<ListedSummary> part_summaries =
            pack_counts_store(in_parts, run.expected.offsets, run.expected.docs->data(), run.expected_counts.data(),
                              entries_per_part);
        std::size_t differing = part_summaries.size() == summaries.size() ? 0 : 1;
        for (std::size_t l = 0; l < summaries.size() && differing == 0; ++l)
            differing += !same_bits(part_summaries[l].max, summaries[l].max) ||
                         !same_bits(part_summaries[l].min, summaries[l].min) ||
                         part_summaries[l].has_nan != summaries[l].has_nan;
        check(same_layout(*in_parts.packed, fresh) && same_maxima(in_parts.block_max, store.block_max) &&
                  differing == 0,
              name + ": a fit's packing in parts of " + std::to_string(entries_per_part) + " entries");
    }
    set_thread_count(1);
}

// A packed store's edit, its block maxima and list summaries against the
// packing, maxima and scans of the lists edited unpacked. Counts of zero and
// documents' values of both signs, zero and NaN give zero weights of both
// signs (whose order decides which bounds a range), NaN and infinities.
void check_packed_store_edit(const PackedEditRun& run, const PackedPostings& old, std::size_t list_count,
                             const PackedPostings& fresh, const std::string& name) {
    const std::uint64_t doc_count = run.edit->removed != nullptr
                                        ? run.edit->old_doc_count - std::count(run.flags.begin(), run.flags.end(), 1)
                                        : run.edit->old_doc_count + run.added.doc_count();
    std::vector<double> doc_values(doc_count);
    const double odd[] = {kNaN, -0.5, 0.0};
    for (std::size_t doc = 0; doc < doc_count; ++doc)
        doc_values[doc] = doc % 11 < 3 ? odd[doc % 11] : 0.25 + static_cast<double>(doc % 97) / 13.0;
    for (const double k : {1.2, -2.0})
        check_weighed_packed_edit(run, old, list_count, fresh, doc_values, k,
                                  name + ", k = " + std::to_string(k).substr(0, 4));
}

// A presence store (counts all one) packed by a fit, then edited, equals
// the lists packed afresh with counts of one; on two threads in parts too.
void check_presence_edit(const PackedEditRun& run, std::size_t list_count, const std::string& name) {
    const std::vector<std::uint16_t> old_ones(run.old_docs.size(), 1);
    const std::vector<std::uint16_t> new_ones(run.expected.docs->size(), 1);
    const PackedPostings fresh_old(run.old_offsets, run.old_docs.data(), old_ones.data());
    const PackedPostings fresh(run.expected.offsets, run.expected.docs->data(), new_ones.data());
    for (const std::size_t threads : {1, 2}) {
        set_thread_count(threads);
        ListedStore fitted;
        pack_presence_store(fitted, run.old_offsets, run.old_docs.data(), 4);
        check(same_layout(*fitted.packed, fresh_old) && fitted.block_max.empty() && !fitted.docs,
              name + ": presence lists packed by a fit on " + std::to_string(threads) + " threads");
        ListedStore edited;
        edit_packed_presence_store(edited, *fitted.packed, *run.edit, run.added_postings, list_count);
        check(same_layout(*edited.packed, fresh), name + ": presence lists edited as packed afresh");
    }
    set_thread_count(1);
}

// Packed lists edited block by block equal the lists edited unpacked and
// packed afresh, word for word; then a removal edits the edited lists again,
// as a second update reads the first one's (copied blocks included).
void check_packed_edits() {
    for (const PackedEditCase& c : packed_edit_cases()) {
        PackedEditRun run;
        run_unpacked(run, c.lists, c.doc_count, c.removed, c.added, c.list_count);
        const std::string name = std::string("packed edit, ") + c.name;
        const PackedPostings old(run.old_offsets, run.old_docs.data(), run.old_counts.data());
        const PackedPostings fresh(run.expected.offsets, run.expected.docs->data(), run.expected_counts.data());
        PackedPostingsBuilder builder(c.list_count, 0, 0);
        NoVisit visit;
        pack_edited(old, *run.edit, run.added_postings, run.added_counts.data(), c.list_count, builder, visit);
        const PackedPostings edited = builder.finish();
        check(same_layout(edited, fresh), name + ": lists as packed afresh");
        check_presence_edit(run, c.list_count, name);
        // Weights need a value per document: not for ids near 2^32.
        if (c.doc_count + c.added.size() > 100000) continue;
        check_packed_store_edit(run, old, c.list_count, fresh, name);
        EntryLists edited_lists(c.list_count);
        for (std::size_t l = 0; l < c.list_count; ++l)
            for (std::uint64_t e = run.expected.offsets[l]; e < run.expected.offsets[l + 1]; ++e)
                edited_lists[l].emplace_back((*run.expected.docs)[e], run.expected_counts[e]);
        const std::uint64_t doc_count = run.edit->removed != nullptr
                                            ? c.doc_count - c.removed.size()
                                            : c.doc_count + c.added.size();
        std::vector<std::uint64_t> again;
        for (std::uint64_t doc = 0; doc < doc_count; doc += 7) again.push_back(doc);
        PackedEditRun second;
        run_unpacked(second, edited_lists, doc_count, again, {}, c.list_count);
        const PackedPostings second_fresh(second.expected.offsets, second.expected.docs->data(),
                                          second.expected_counts.data());
        check_packed_store_edit(second, edited, c.list_count, second_fresh, name + ", then a removal");
    }
}

// One pass finds the block maxima and each list's range, on threads that
// split the entries at block edges and so cut lists: lists spanning several
// chunks, empty lists, zero bounds of either sign (which one bounds a range
// depends on the order), NaN and infinities, computed and stored weights.
void check_fused_summaries() {
    std::mt19937 random(77);
    const double odd[] = {0.0, -0.0, kNaN, kInf, -kInf, 2.5, -2.5};
    // List lengths: short and empty ones, then one longer than a chunk.
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < 3000; ++i) lengths.push_back(random() % 9 == 0 ? 0 : random() % 120);
    lengths.push_back(150000);
    const std::size_t zeros_across_chunks = lengths.size();
    lengths.push_back(100000);
    for (std::size_t i = 0; i < 500; ++i) lengths.push_back(random() % 300);
    std::vector<std::uint64_t> offsets{0};
    for (const std::size_t length : lengths) offsets.push_back(offsets.back() + length);
    const std::size_t entries = offsets.back();
    std::vector<DocId> docs(entries);
    std::vector<double> weights(entries);
    std::vector<std::uint16_t> counts(entries);
    const std::size_t doc_count = 5000;
    std::vector<double> doc_values(doc_count);
    for (double& value : doc_values) value = 0.5 + (random() % 1000) / 997.0;
    for (std::size_t e = 0; e < entries; ++e) {
        docs[e] = static_cast<DocId>(random() % doc_count);
        counts[e] = static_cast<std::uint16_t>(random() % 6);
        weights[e] = random() % 4 == 0 ? odd[random() % std::size(odd)] : (random() % 2000) / 7.0 - 100.0;
    }
    // Lists of zeros alone, of both signs in both orders.
    for (const std::size_t list : {std::size_t{5}, std::size_t{6}, std::size_t{7}, zeros_across_chunks})
        for (std::uint64_t e = offsets[list]; e < offsets[list + 1]; ++e)
            weights[e] = (e / 997 + list) % 2 == 0 ? 0.0 : -0.0;
    for (const bool computed : {false, true}) {
        for (const std::size_t threads : {1, 2}) {
            set_thread_count(threads);
            auto store = std::make_shared<ListedStore>();
            store->docs = std::make_shared<const SharedArray<DocId>>(std::make_shared<std::vector<DocId>>(docs));
            if (computed) {
                store->counts = std::vector<std::uint16_t>(counts);
                store->doc_values = std::vector<double>(doc_values);
                store->formula.kind = CountFormula::Kind::bm25;
                store->formula.k = 1.2;
            } else {
                store->weights = std::vector<double>(weights);
            }
            const std::vector<ListedSummary> summaries = build_block_maxima_and_summaries(*store, offsets);
            const std::vector<float> fused(store->block_max.data(), store->block_max.data() + store->block_max.size());
            const std::string what = std::string("fused summaries, ") + (computed ? "computed" : "stored") +
                                     " weights, " + std::to_string(threads) + " threads";
            // Each block's bound: the smallest float at or above its largest
            // weight, +inf where a weight is NaN.
            std::vector<float> expected((entries + kBlockMaxEntries - 1) / kBlockMaxEntries);
            for (std::size_t block = 0; block < expected.size(); ++block) {
                double largest = -kInf;
                bool nan = false;
                for (std::size_t e = block * kBlockMaxEntries; e < std::min(entries, (block + 1) * kBlockMaxEntries);
                     ++e) {
                    const double weight = computed ? store->formula(counts[e], doc_values[docs[e]]) : weights[e];
                    nan = nan || std::isnan(weight);
                    largest = std::max(largest, weight);
                }
                constexpr float kLowestFloat = -std::numeric_limits<float>::max();
                float bound = largest < kLowestFloat ? kLowestFloat : static_cast<float>(largest);
                if (static_cast<double>(bound) < largest) bound = std::nextafter(bound, static_cast<float>(kInf));
                expected[block] = nan ? static_cast<float>(kInf) : bound;
            }
            check(same_maxima(fused, expected),
                  what + ": block maxima, each the smallest float at or above its block's largest weight");
            std::size_t wrong = summaries.size() == lengths.size() ? 0 : 1;
            for (std::size_t list = 0; list < lengths.size() && wrong == 0; ++list) {
                WeightColumn column;
                column.listed = store;
                column.listed_begin = offsets[list];
                column.listed_end = offsets[list + 1];
                summarize_listed(column);
                const ListedSummary& summary = summaries[list];
                wrong += !same_bits(summary.max, column.listed_max) || !same_bits(summary.min, column.listed_min) ||
                         summary.has_nan != column.listed_has_nan;
            }
            check(wrong == 0, what + ": every list's range as a scan in order finds it");
        }
    }
    set_thread_count(1);
}

}  // namespace

int main(int argc, char** argv) {
    // "race": the racing threads alone, as the ThreadSanitizer build runs them.
    if (argc > 1 && std::string(argv[1]) == "race") {
        check_strategies_race();
        if (failures == 0) std::printf("core race test: all checks passed\n");
        return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    check_packed_postings();
    check_packed_postings_from_parts();
    check_packed_edits();
    check_fused_summaries();
    check_sole_vectors();
    check_allowed_docs();
    check_strategy_table();
    check_sampled_bar();
    check_tiles();
    check_edits();
    check_postings_from_sizes();
    check_count_logs();
    check_analyzer();
    check_model_paths();
    check_strategies_race();

    // A repeated init keeps the ids of known terms and adds the new ones in
    // order of first use.
    BM25 model;
    CorpusCounter first;
    add_documents(first, {{"b", "a"}, {"a"}});
    model.init(first.finish());
    CorpusCounter second;
    add_documents(second, {{"c", "a", "c"}});
    model.init(second.finish());
    const FreqCopy freq = model.get_freq();
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    freq.freq.for_each_in(0, [&](TermId term, std::uint64_t count) { entries.emplace_back((*freq.names)[term], count); });
    check(freq.freq.doc_count() == 1 && entries == std::vector<std::pair<std::string, std::uint64_t>>{{"c", 2}, {"a", 1}},
          "repeated init: counts by first occurrence, ids kept");
    check(freq.names->size() == 3 && (*freq.names)[2] == "c", "repeated init: new term appended to the vocabulary");
    // Its document frequencies, counted with the corpus, are the new corpus' alone.
    const TermValuesCopy df = model.get_df();
    check(df.values.size() == 2 && !df.values.contains(0) && df.values.get(1) == 1.0 && df.values.get(2) == 1.0,
          "repeated init: df of the new corpus, under the model's ids");

    if (failures == 0) std::printf("core test: all checks passed\n");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
