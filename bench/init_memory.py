"""Memory and time of `Base().init(corpus)`, and a first timing on Debian.

1. Synthetic corpus of 1,000,000 documents of exactly 50 tokens (Zipf law,
   400,000 types): with the corpus already built, the resident memory after
   `Base().init(corpus)` minus the memory before it is what the module keeps;
   the peak during `init` (high-water mark reset beforehand) minus the memory
   before it is its transient need. Goal: well under 1 GiB.
2. Debian descriptions (documents on "text", 2,000 title queries): time of
   `Base().init`, of `BM25().set_model` and of `get_topk(queries, 10)`.

Each part runs in its own child process.

Run:  python bench/init_memory.py [--quick] [--data DIR]
Writes bench/results/init_memory.json (init_memory-quick.json with --quick).
"""

import argparse
import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corpora  # noqa: E402
import measure  # noqa: E402


def child_synthetic(quick):
    import rankvane

    n_docs = 50_000 if quick else 1_000_000
    corpus, _ = corpora.synthetic(n_docs=n_docs, mean_len=50, jitter=0,
                                  n_queries=10)
    gc.collect()
    measure.reset_peak()
    before = measure.rss()
    base = rankvane.Base()
    t0 = time.perf_counter()
    base.init(corpus)
    init_s = time.perf_counter() - t0
    after = measure.rss()
    peak = measure.hwm()
    return {
        "part": "synthetic_init",
        "docs": base.doc_n,
        "tokens": n_docs * 50,
        "init_s": init_s,
        "rss_before_mib": measure.mib(before),
        "rss_after_mib": measure.mib(after),
        "held_mib": measure.mib(after - before),
        "peak_delta_mib": measure.mib(peak - before),
        "bytes_per_token_held": (after - before) / (n_docs * 50),
    }


def child_debian(data):
    import rankvane

    corpus, queries = corpora.debian(data)
    gc.collect()
    measure.reset_peak()
    before = measure.rss()
    base = rankvane.Base()
    t0 = time.perf_counter()
    base.init(corpus)
    init_s = time.perf_counter() - t0
    held = measure.rss() - before
    t0 = time.perf_counter()
    base.set_idf()
    idf_s = time.perf_counter() - t0
    del base
    gc.collect()

    model = rankvane.BM25()
    t0 = time.perf_counter()
    model.set_model(corpus)
    fit_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    model.get_topk(queries, 10)
    first_topk_s = time.perf_counter() - t0
    topk_s, _ = measure.timed(lambda: model.get_topk(queries, 10))
    return {
        "part": "debian_first_timing",
        "docs": model.doc_n,
        "queries": len(queries),
        "base_init_s": init_s,
        "base_init_held_mib": measure.mib(held),
        "base_set_idf_s": idf_s,
        "bm25_set_model_s": fit_s,
        "bm25_first_get_topk10_s": first_topk_s,
        "bm25_get_topk10_s": topk_s,
        "bm25_top10_ms_per_query": 1000 * topk_s / len(queries),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--data", default=None)
    parser.add_argument("--child", choices=["synthetic", "debian"])
    args = parser.parse_args()

    if args.child == "synthetic":
        measure.emit(child_synthetic(args.quick))
        return
    if args.child == "debian":
        measure.emit(child_debian(args.data))
        return

    extra = (["--quick"] if args.quick else []) + (
        ["--data", args.data] if args.data else [])
    me = os.path.abspath(__file__)
    syn = measure.run_child([me, "--child", "synthetic"] + extra)
    deb = measure.run_child([me, "--child", "debian"] + extra)

    print("Base().init on synthetic %s docs x 50 tokens"
          % syn.get("docs", "?"))
    if "error" in syn:
        print("  error:", syn["error"])
    else:
        print(measure.table(
            ["init s", "rss before MiB", "rss after MiB", "held MiB",
             "peak delta MiB", "bytes/token held"],
            [[syn["init_s"], syn["rss_before_mib"], syn["rss_after_mib"],
              syn["held_mib"], syn["peak_delta_mib"],
              syn["bytes_per_token_held"]]]))
    print("\nDebian descriptions, first timing")
    if "error" in deb:
        print("  error:", deb["error"])
    else:
        print(measure.table(
            ["docs", "queries", "Base.init s", "init held MiB",
             "set_idf s", "BM25.set_model s", "first get_topk(10) s",
             "get_topk(10) s", "ms/query"],
            [[deb["docs"], deb["queries"], deb["base_init_s"],
              deb["base_init_held_mib"], deb["base_set_idf_s"],
              deb["bm25_set_model_s"], deb["bm25_first_get_topk10_s"],
              deb["bm25_get_topk10_s"], deb["bm25_top10_ms_per_query"]]]))
    name = "init_memory-quick.json" if args.quick else "init_memory.json"
    path = measure.write_json(name, {"machine": measure.machine(),
                                     "synthetic": syn, "debian": deb})
    print("\nwrote", path)


if __name__ == "__main__":
    main()
