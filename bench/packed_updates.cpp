// Updates of a counts store, packed and unpacked, side by side in one
// process: BM25 with counts, one model with its counts postings packed. The
// packing switch lives in the core only, so this program reaches it without
// the Python modules. bench/packed_updates.py writes the tokens and runs it.
//
// Usage: packed_updates DOCS GONE ROUNDS [ONLY]
//   DOCS: one document a line, tokens split by spaces;
//   GONE: the indices of the documents a deletion removes, one a line;
//   ROUNDS: timed rounds, the two stores alternated within each;
//   ONLY: "packed" or "unpacked" to time one store alone (a profile).
// Each round times, per store: a fit (counting included) of every document,
// adding the last 1% (counted in the timed part) to a fit of the other 99%,
// and deleting GONE from a fit of every document. Prints one JSON object:
// each store's best seconds, its update/fit ratios and its memory_usage.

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

using Docs = std::vector<std::vector<std::string>>;

Docs read_docs(const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    Docs docs;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        docs.emplace_back();
        std::string token;
        while (words >> token) docs.back().push_back(token);
    }
    return docs;
}

std::vector<std::uint64_t> read_indices(const char* path) {
    std::ifstream in(path);
    std::vector<std::uint64_t> indices;
    std::uint64_t index;
    while (in >> index) indices.push_back(index);
    return indices;
}

CountedCorpus counted(const Docs& docs, std::size_t begin, std::size_t end) {
    CorpusCounter counter;
    for (std::size_t d = begin; d < end; ++d) {
        for (const std::string& token : docs[d]) counter.add_token(token);
        counter.end_document();
    }
    return counter.finish();
}

std::unique_ptr<BM25> fitted(const Docs& docs, std::size_t end, bool counts, bool packed) {
    auto model = std::make_unique<BM25>();
    model->counts = counts;
    model->pack_count_postings = packed;
    model->pack_presence_postings = packed;
    model->set_model(counted(docs, 0, end), 1.5, 0.75);
    return model;
}

template <class Run>
double seconds_of(Run run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s DOCS GONE ROUNDS counts|presence [packed|unpacked]\n", argv[0]);
        return 2;
    }
    set_thread_count(1);
    const Docs docs = read_docs(argv[1]);
    const std::vector<std::uint64_t> gone = read_indices(argv[2]);
    const int rounds = std::atoi(argv[3]);
    const bool counts = std::string(argv[4]) == "counts";
    const std::string only = argc > 5 ? argv[5] : "";
    const std::size_t cut = docs.size() - docs.size() / 100;

    struct Store {
        const char* name;
        bool packed;
        double fit = 1e300, add = 1e300, remove = 1e300;
        double memory_mib = 0.0;
    };
    std::vector<Store> stores;
    if (only != "packed") stores.push_back({"unpacked", false});
    if (only != "unpacked") stores.push_back({"packed", true});

    TokenBatch probe;
    for (std::size_t d = 0; d < docs.size(); d += docs.size() / 50 + 1) {
        for (std::size_t t = 0; t < std::min<std::size_t>(3, docs[d].size()); ++t) probe.add_token(docs[d][t]);
        probe.end_document();
    }
    std::vector<TopK> tops;
    for (int r = 0; r < rounds; ++r) {
        for (Store& store : stores) {
            std::unique_ptr<BM25> model;
            store.fit = std::min(store.fit, seconds_of([&] { model = fitted(docs, docs.size(), counts, store.packed); }));
            store.memory_mib = static_cast<double>(model->memory_usage()) / (1024.0 * 1024.0);
            model = fitted(docs, cut, counts, store.packed);
            store.add = std::min(store.add, seconds_of([&] { model->add_documents(counted(docs, cut, docs.size())); }));
            model->delete_documents(gone);
            if (r == 0) tops.push_back(model->get_topk(probe, 10));
            model = fitted(docs, docs.size(), counts, store.packed);
            store.remove = std::min(store.remove, seconds_of([&] { model->delete_documents(gone); }));
        }
    }
    // The two stores, updated alike, must rank alike, scores bit for bit.
    if (tops.size() == 2 && (tops[0].indices != tops[1].indices || tops[0].scores != tops[1].scores)) {
        std::fprintf(stderr, "packed and unpacked updated models rank otherwise\n");
        return 1;
    }

    std::printf("{\"docs\": %zu, \"added\": %zu, \"deleted\": %zu", docs.size(), docs.size() - cut, gone.size());
    for (const Store& store : stores)
        std::printf(", \"%s\": {\"fit_s\": %.4f, \"add_s\": %.4f, \"delete_s\": %.4f, \"add_fit\": %.4f, "
                    "\"delete_fit\": %.4f, \"memory_usage_mib\": %.2f}",
                    store.name, store.fit, store.add, store.remove, store.add / store.fit, store.remove / store.fit,
                    store.memory_mib);
    std::printf("}\n");
    return 0;
}
