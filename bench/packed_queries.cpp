// Queries on a counts store, packed and unpacked, side by side in one
// process: BM25 with counts fitted twice on the same tokens, one model with
// its counts postings packed. The packing switch lives in the core only, so
// this program reaches it without the Python modules. bench/packed_queries.py
// writes the tokens and runs it.
//
// Usage: packed_queries DOCS QUERIES ROUNDS counts|presence [ONLY [SHARE]]
//   DOCS, QUERIES: one document (query) a line, tokens split by spaces;
//   ROUNDS: timed rounds, the two stores alternated within each;
//   ONLY: "packed" or "unpacked" to fit and time one store alone (a profile),
//   "both" for both;
//   SHARE: the packed store keeps its lists of at least one document in this
//   many unpacked (0: none; default the model's).
// Prints one JSON object: each store's best queries/s at top-10 and
// top-1000, and its memory_usage.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "index/Corpus.h"
#include "index/Parallel.h"
#include "model/BM25.h"

using namespace rankvane;

namespace {

template <class Sink>
void read_lines(const char* path, Sink& sink) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string token;
        while (words >> token) sink.add_token(token);
        sink.end_document();
    }
}

std::unique_ptr<BM25> fit(const char* docs_path, bool counts, bool packed, long share) {
    CorpusCounter counter;
    read_lines(docs_path, counter);
    auto model = std::make_unique<BM25>();
    model->counts = counts;
    model->pack_count_postings = packed;
    model->pack_presence_postings = packed;
    if (share >= 0) model->kept_list_share = static_cast<std::size_t>(share);
    model->set_model(counter.finish(), 1.5, 0.75);
    return model;
}

double seconds_of(BM25& model, const TokenBatch& queries, std::uint64_t n) {
    const auto start = std::chrono::steady_clock::now();
    const TopK top = model.get_topk(queries, n);
    const auto stop = std::chrono::steady_clock::now();
    if (top.indices.empty() && queries.size() != 0) std::abort();
    return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s DOCS QUERIES ROUNDS counts|presence [packed|unpacked|both [SHARE]]\n",
                     argv[0]);
        return 2;
    }
    set_thread_count(1);
    const int rounds = std::atoi(argv[3]);
    const bool counts = std::string(argv[4]) == "counts";
    const std::string only = argc > 5 ? argv[5] : "";
    const long share = argc > 6 ? std::atol(argv[6]) : -1;
    TokenBatch queries;
    read_lines(argv[2], queries);

    struct Store {
        const char* name;
        std::unique_ptr<BM25> model;
        double best[2] = {1e300, 1e300};
    };
    std::vector<Store> stores;
    if (only != "packed") stores.push_back({"unpacked", fit(argv[1], counts, false, share)});
    if (only != "unpacked") stores.push_back({"packed", fit(argv[1], counts, true, share)});

    // The two stores must rank alike, scores bit for bit.
    if (stores.size() == 2) {
        for (const std::uint64_t n : {std::uint64_t{10}, std::uint64_t{1000}}) {
            const TopK a = stores[0].model->get_topk(queries, n);
            const TopK b = stores[1].model->get_topk(queries, n);
            if (a.indices != b.indices || a.scores != b.scores) {
                std::fprintf(stderr, "packed and unpacked top-%llu differ\n", static_cast<unsigned long long>(n));
                return 1;
            }
        }
    }
    const std::uint64_t ns[2] = {10, 1000};
    for (int r = 0; r < rounds; ++r)
        for (int k = 0; k < 2; ++k)
            for (Store& store : stores)
                store.best[k] = std::min(store.best[k], seconds_of(*store.model, queries, ns[k]));

    std::printf("{\"queries\": %zu", queries.size());
    for (const Store& store : stores)
        std::printf(", \"%s\": {\"top10_qps\": %.1f, \"top1000_qps\": %.1f, \"memory_usage_mib\": %.2f}", store.name,
                    static_cast<double>(queries.size()) / store.best[0],
                    static_cast<double>(queries.size()) / store.best[1],
                    static_cast<double>(store.model->memory_usage()) / (1024.0 * 1024.0));
    std::printf("}\n");
    return 0;
}
