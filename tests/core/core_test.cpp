// The core on its own, without Python: fit a model from counted corpora,
// query it by every top-n strategy, and check the results agree with the
// exhaustive scores under the total order.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "index/Corpus.h"
#include "model/BM25.h"
#include "model/BM25T.h"
#include "model/Base.h"
#include "query/TopNHeap.h"

using namespace rankvane;

namespace {

int failures = 0;

void check(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "FAIL: %s\n", what.c_str());
        ++failures;
    }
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

// The full sort of one query's dense scores that every top-n must equal.
std::vector<std::uint64_t> full_sort(const SparseScores& sparse, std::uint64_t doc_count, std::uint64_t n) {
    std::vector<double> dense(doc_count, sparse.untouched_score);
    for (const auto& [doc, score] : sparse.touched) dense[doc] = score;
    std::vector<std::uint64_t> order(doc_count);
    for (std::uint64_t d = 0; d < doc_count; ++d) order[d] = d;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return ranks_before(dense[a], a, dense[b], b); });
    order.resize(n);
    return order;
}

template <class Model, class Fit>
void check_strategies(const char* name, Fit fit) {
    std::mt19937 random(20241216);
    const auto docs = random_docs(random, 3000, 300, 25);
    const auto query_lists = random_docs(random, 60, 300, 5);
    CorpusCounter counter;
    add_documents(counter, docs);
    Model model;
    fit(model, counter.finish());
    TokenBatch queries;
    add_documents(queries, query_lists);

    const ScoreBatch scores = model.get_scores(queries);
    check(scores.doc_count == docs.size(), std::string(name) + ": scores cover every document");
    const std::uint64_t n = 10;
    std::size_t pruned = 0;
    for (const TopNStrategy strategy : {TopNStrategy::automatic, TopNStrategy::exhaustive, TopNStrategy::rank_ordered,
                                        TopNStrategy::bound_and_refine}) {
        const auto tops = model.get_topk_with(queries, n, strategy);
        for (std::size_t q = 0; q < tops.size(); ++q) {
            if (!tops[q]) continue;
            if (strategy == TopNStrategy::rank_ordered || strategy == TopNStrategy::bound_and_refine) ++pruned;
            check(tops[q]->second == full_sort(scores.queries[q], scores.doc_count, n),
                  std::string(name) + ": top-n of query " + std::to_string(q) + " by strategy " +
                      std::to_string(static_cast<int>(strategy)));
        }
    }
    check(pruned > 0, std::string(name) + ": some query takes a pruning strategy");
}

}  // namespace

int main() {
    check_strategies<BM25>("BM25", [](BM25& model, CountedCorpus corpus) { model.set_model(std::move(corpus), 1.5, 0.75); });
    check_strategies<BM25T>("BM25T",
                            [](BM25T& model, CountedCorpus corpus) { model.set_model(std::move(corpus), 1.5, 0.75, 0.05, 100); });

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

    if (failures == 0) std::printf("core test: all checks passed\n");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
