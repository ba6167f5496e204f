"""BM25 through the retrieval frameworks: LangChain's and LlamaIndex's own
BM25Retriever against rankvane's retrievers, and hybrid EnsembleRetrievers
(BM25 plus a vector store).

Each retriever runs in its own process on the 63,905 Debian descriptions
(documents on "text"), one thread. The framework's Documents or Nodes are made
first, untimed; then the retriever is built from them (analysis included),
and the queries (the titles of --queries documents chosen with a fixed seed)
are asked one invoke/retrieve call at a time, as an application asks them.

  langchain-bm25       langchain_community BM25Retriever.from_documents (rank_bm25,
                       whitespace split: its default preprocess_func)
  rankvane-langchain   rankvane_integrations.langchain.RankvaneRetriever.from_documents
                       (BM25, counts, Analyzer("english"))
  llama-index-bm25     llama_index.retrievers.bm25 BM25Retriever.from_defaults (bm25s,
                       English stop words, PyStemmer)
  rankvane-llama-index rankvane_integrations.llama_index.RankvaneRetriever.from_defaults
  hybrid-rankvane      langchain_classic EnsembleRetriever of rankvane-langchain and an
                       InMemoryVectorStore of DeterministicFakeEmbedding(size=256), 0.5/0.5
  hybrid-langchain-bm25  the same with langchain-bm25

Build: best of --runs builds, wall seconds. Query: mean seconds per query of
a pass over every query, best of --runs passes; a pass stops after a minute,
and a slow retriever's mean is then over the queries asked by then (one pass). Memory: the resident set (VmRSS) after the first build minus
before it, with the inputs already made, so the figure is what the retriever
holds; and the peak (VmHWM, reset before the build) minus that baseline,
over the build and the queries. Ratios are side by side in one invocation;
quote them with bench/bandwidth.py taken in the same hour.

Run:  python bench/retrievers.py [--runs 3] [--queries 300] [--k 10]
                                 [--libs ...] [--output retrievers.json]
"""

import argparse
import gc
import gzip
import json
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import corpora  # noqa: E402
import measure  # noqa: E402

# A pass stops after this long; a slow retriever's mean is over the queries asked by then.
PASS_SECONDS = 60

LIBS = ("langchain-bm25", "rankvane-langchain", "llama-index-bm25", "rankvane-llama-index",
        "hybrid-rankvane", "hybrid-langchain-bm25")


def debian(data, n_queries):
    path = os.path.join(corpora.data_dir(data), "debian_descriptions.jsonl.gz")
    with gzip.open(path, "rt", encoding="utf-8") as file:
        records = [json.loads(line) for line in file]
    picked = random.Random(corpora.SEED).sample(range(len(records)), n_queries)
    return records, [records[i]["title"] for i in picked]


def langchain_documents(records):
    from langchain_core.documents import Document

    return [Document(page_content=r["text"], metadata={"package": r["id"]}, id=r["id"])
            for r in records]


def llama_index_nodes(records):
    from llama_index.core.schema import TextNode

    # No metadata, so that both retrievers index the text alone.
    return [TextNode(text=r["text"], id_=r["id"]) for r in records]


def langchain_bm25(k):
    from langchain_community.retrievers import BM25Retriever

    return lambda documents: BM25Retriever.from_documents(documents, k=k)


def rankvane_langchain(k):
    from rankvane_integrations.langchain import RankvaneRetriever

    return lambda documents: RankvaneRetriever.from_documents(documents, k=k)


def hybrid(lexical):
    def make(k):
        from langchain_classic.retrievers import EnsembleRetriever
        from langchain_core.embeddings import DeterministicFakeEmbedding
        from langchain_core.vectorstores import InMemoryVectorStore

        build_lexical = lexical(k)

        def build(documents):
            store = InMemoryVectorStore.from_documents(documents, DeterministicFakeEmbedding(size=256))
            return EnsembleRetriever(retrievers=[build_lexical(documents),
                                                 store.as_retriever(search_kwargs={"k": k})],
                                     weights=[0.5, 0.5])

        return build

    return make


def llama_index_bm25(k):
    from llama_index.retrievers.bm25 import BM25Retriever

    return lambda nodes: BM25Retriever.from_defaults(nodes=nodes, similarity_top_k=k)


def rankvane_llama_index(k):
    from rankvane_integrations.llama_index import RankvaneRetriever

    return lambda nodes: RankvaneRetriever.from_defaults(nodes=nodes, similarity_top_k=k)


# lib -> (inputs, builder, query method)
RETRIEVERS = {
    "langchain-bm25": (langchain_documents, langchain_bm25, "invoke"),
    "rankvane-langchain": (langchain_documents, rankvane_langchain, "invoke"),
    "llama-index-bm25": (llama_index_nodes, llama_index_bm25, "retrieve"),
    "rankvane-llama-index": (llama_index_nodes, rankvane_llama_index, "retrieve"),
    "hybrid-rankvane": (langchain_documents, hybrid(rankvane_langchain), "invoke"),
    "hybrid-langchain-bm25": (langchain_documents, hybrid(langchain_bm25), "invoke"),
}


def child(lib, runs, n_queries, k, data):
    try:
        import rankvane_ext

        rankvane_ext.set_num_threads(1)
    except ImportError:
        pass
    records, queries = debian(data, n_queries)
    make_inputs, make_builder, method = RETRIEVERS[lib]
    inputs = make_inputs(records)
    del records
    build = make_builder(k)
    gc.collect()
    before = measure.rss()
    measure.reset_peak()
    build_times = []
    retriever = None
    for run in range(runs):
        retriever = None
        gc.collect()
        started = time.perf_counter()
        retriever = build(inputs)
        build_times.append(time.perf_counter() - started)
        if run == 0:
            gc.collect()
            held = measure.rss() - before
    ask = getattr(retriever, method)
    passes, asked, hits = [], 0, 0
    for _ in range(runs):
        started = time.perf_counter()
        asked = hits = 0
        for query in queries:
            hits += len(ask(query))
            asked += 1
            if time.perf_counter() - started > PASS_SECONDS:
                break
        passes.append((time.perf_counter() - started) / asked)
        if asked < len(queries):
            break
    return {"lib": lib, "documents": len(inputs), "queries": len(queries), "k": k,
            "build_s": build_times, "best_build_s": min(build_times),
            "query_s": passes, "best_query_ms": 1000 * min(passes), "asked": asked, "hits": hits,
            "rss_held_mib": measure.mib(held),
            "peak_above_baseline_mib": measure.mib(measure.hwm() - before)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--libs", nargs="+", default=list(LIBS), choices=LIBS)
    parser.add_argument("--data", default=None)
    parser.add_argument("--output", default="retrievers.json")
    parser.add_argument("--child", default=None)
    args = parser.parse_args()
    if args.child:
        measure.emit(child(args.child, args.runs, args.queries, args.k, args.data))
        return

    machine = measure.machine()
    print("machine:", measure.machine_line(machine), flush=True)
    results = measure.run_libs(__file__, args.libs,
                               ["--runs", args.runs, "--queries", args.queries, "--k", args.k],
                               args.data, "best_query_ms")
    done = {r["lib"]: r for r in results if "best_build_s" in r}
    bases = {"langchain-bm25": "rankvane-langchain", "llama-index-bm25": "rankvane-llama-index",
             "hybrid-langchain-bm25": "hybrid-rankvane"}
    rows = []
    for r in done.values():
        base = done.get(bases.get(r["lib"], r["lib"]))
        rows.append([r["lib"], "%.2f" % r["best_build_s"], "%.3f" % r["best_query_ms"], r["asked"],
                     "%.0f" % r["rss_held_mib"], "%.0f" % r["peak_above_baseline_mib"],
                     "%.1fx" % (r["best_build_s"] / base["best_build_s"]) if base else "-",
                     "%.1fx" % (r["best_query_ms"] / base["best_query_ms"]) if base else "-"])
    print(measure.table(["retriever", "build s", "query ms", "queries", "RSS held MiB", "peak MiB",
                         "build / rankvane's", "query / rankvane's"], rows))
    path = measure.write_json(args.output, {"machine": machine, "results": results})
    print("wrote", path)


if __name__ == "__main__":
    main()
