"""rankvane against other Python BM25 libraries, on the same tokens.

Libraries: rankvane BM25 (plus BM25L and BM25Plus for memory), bm25s with its
default numpy backend and with its numba backend (method "lucene", k1 1.5,
b 0.75), and rank_bm25 BM25Okapi (on a sample of the queries: it scores every
document in Python). Every library gets the same token lists built by
bench/corpora.py; bm25s builds its own vocabulary from them.

Corpora: Debian descriptions (2,000 title queries), IMDB reviews (1,000
queries of 2 to 5 consecutive tokens), synthetic Zipf corpus of 1,000,000
documents (1,000 queries of 2 to 6 tokens).

Each (library, corpus) runs in its own child process with one thread
(OMP/MKL/OpenBLAS/NUMBA thread counts 1; bm25s with n_threads=0). Numba code
is compiled on a tiny corpus before anything is timed. Measured:
  fit        seconds to index the token lists
  top10/1000 queries per second over the whole batch (best of up to 3 runs)
  scores     queries per second of full score vectors (get_scores), in small
             batches so that the Python lists stay small
  memory     resident set before the fit (corpus built), peak during fit and
             top-n queries, and that peak minus the baseline
For rankvane on the synthetic corpus also: top-10 time of a query of three
rare terms against a query of the three most common terms (target: >= 20x).

Run:  python bench/peers.py [--quick] [--corpora debian imdb synthetic]
                            [--libs rankvane bm25s-numba ...] [--data DIR]
Prints one table per corpus with ratios against rankvane BM25 and writes
bench/results/peers.json (peers-quick.json with --quick).
"""

import argparse
import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corpora  # noqa: E402
import measure  # noqa: E402

LIBS = ("rankvane", "rankvane-BM25L", "rankvane-BM25Plus", "bm25s-numpy",
        "bm25s-numba", "rank_bm25")
K1, B = 1.5, 0.75
# rank_bm25 scores every document in Python: queries timed per corpus.
RANK_BM25_SAMPLE = {"debian": 200, "imdb": 200, "synthetic": 20}


class Rankvane:
    def __init__(self, cls_name):
        import rankvane

        self.model = getattr(rankvane, cls_name)()

    def fit(self, corpus):
        self.model.set_model(corpus)

    def topk(self, queries, k):
        return self.model.get_topk(queries, k)

    def scores(self, queries):
        return self.model.get_scores(queries)


class Bm25s:
    def __init__(self, backend):
        import bm25s

        self.bm25s = bm25s
        self.backend = backend
        self.model = bm25s.BM25(k1=K1, b=B, method="lucene", backend=backend)
        # Compile numba code (index builder of this instance and the shared
        # retrieval kernel) outside the timings.
        tiny = [["a", "b"], ["b", "c"], ["c", "d", "a"]]
        self.model.index(tiny, show_progress=False)
        self.model.retrieve([["a"], ["b", "c"]], k=2, show_progress=False,
                            n_threads=0)
        self.model.get_scores(["a", "b"])

    def fit(self, corpus):
        self.model.index(corpus, show_progress=False)

    def topk(self, queries, k):
        return self.model.retrieve(queries, k=k, show_progress=False,
                                   n_threads=0)

    def scores(self, queries):
        return [self.model.get_scores(q) for q in queries]


class RankBm25:
    def __init__(self):
        import numpy
        import rank_bm25

        self.np = numpy
        self.cls = rank_bm25.BM25Okapi
        self.model = None

    def fit(self, corpus):
        self.model = self.cls(corpus, k1=K1, b=B)

    def topk(self, queries, k):
        np = self.np
        out = []
        for q in queries:
            s = self.model.get_scores(q)
            top = np.argpartition(-s, k - 1)[:k]
            out.append(top[np.argsort(-s[top], kind="stable")])
        return out

    def scores(self, queries):
        return [self.model.get_scores(q) for q in queries]


def make(lib):
    if lib == "rankvane":
        return Rankvane("BM25")
    if lib.startswith("rankvane-"):
        return Rankvane(lib.split("-", 1)[1])
    if lib.startswith("bm25s-"):
        return Bm25s(lib.split("-", 1)[1])
    if lib == "rank_bm25":
        return RankBm25()
    raise ValueError(lib)


def throughput(fn, queries, min_total=2.0):
    secs, _ = measure.timed(lambda: fn(queries), min_total=min_total)
    return len(queries) / secs


def scores_throughput(engine, queries, n_docs, budget_s=5.0):
    """get_scores queries/s in batches holding ~2M scores at a time."""
    batch = max(1, 2_000_000 // max(1, n_docs))
    done = 0
    spent = 0.0
    while done < len(queries) and spent < budget_s:
        chunk = queries[done:done + batch]
        t0 = time.perf_counter()
        res = engine.scores(chunk)
        spent += time.perf_counter() - t0
        del res
        done += len(chunk)
    return done / spent, done


def rare_vs_common(engine, corpus_name, reps_rare=2000, reps_common=20):
    """Target 4: top-10 cost of rare terms against the most common terms."""
    df = engine.model.df
    ranked = sorted(df.items(), key=lambda kv: (-kv[1], kv[0]))
    common = [t for t, _ in ranked[:3]]
    # Rare: three terms found in a handful of documents.
    rare = [t for t, d in ranked if 2 <= d <= 5][:3]
    if len(rare) < 3:
        rare = [t for t, _ in ranked[-3:]]
    out = {"rare_terms": rare, "rare_df": [df[t] for t in rare],
           "common_terms": common, "common_df": [df[t] for t in common]}
    for name, q, reps in (("rare", rare, reps_rare),
                          ("common", common, reps_common)):
        secs, _ = measure.timed(lambda: engine.topk([q] * reps, 10),
                                min_total=1.0)
        out[name + "_us_per_query"] = 1e6 * secs / reps
    out["ratio"] = out["common_us_per_query"] / out["rare_us_per_query"]
    return out


def child(lib, corpus_name, data, quick):
    corpus, queries = corpora.load(corpus_name, data, quick)
    if quick:
        queries = queries[:200]
    engine = make(lib)
    gc.collect()
    measure.reset_peak()
    before = measure.rss()

    t0 = time.perf_counter()
    engine.fit(corpus)
    fit_s = time.perf_counter() - t0
    peak_fit = measure.hwm()
    after_fit = measure.rss()
    n_docs = len(corpus)

    sample = queries
    if lib == "rank_bm25":
        sample = queries[:RANK_BM25_SAMPLE[corpus_name] // (10 if quick else 1)]
    engine.topk(sample[:3], 10)  # first-call effects out of the timing
    res = {
        "lib": lib,
        "corpus": corpus_name,
        "docs": n_docs,
        "queries_timed": len(sample),
        "fit_s": fit_s,
        "top10_qps": throughput(lambda q: engine.topk(q, 10), sample),
        "top1000_qps": (throughput(lambda q: engine.topk(q, 1000), sample)
                        if n_docs >= 1000 else None),
    }
    res.update({
        "rss_before_mib": measure.mib(before),
        "rss_after_fit_mib": measure.mib(after_fit),
        "peak_fit_mib": measure.mib(peak_fit),
        "peak_mib": measure.mib(measure.hwm()),
        "lib_peak_mib": measure.mib(measure.hwm() - before),
        "lib_held_mib": measure.mib(after_fit - before),
    })
    if lib in ("rankvane", "rank_bm25", "bm25s-numpy", "bm25s-numba"):
        qps, n = scores_throughput(engine, sample, n_docs)
        res["scores_qps"] = qps
        res["scores_queries"] = n
    if lib == "rankvane" and corpus_name == "synthetic":
        res["rare_vs_common"] = rare_vs_common(engine, corpus_name)
    res["maxrss_mib"] = measure.mib(measure.maxrss())
    if lib.startswith("rankvane"):
        res["rankvane_built"] = (measure.module_stamp() or {}).get("built")
    return res


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def report(results, corpus_name):
    rows = [r for r in results if r["corpus"] == corpus_name]
    base = next((r for r in rows if r["lib"] == "rankvane" and "error" not in r),
                {})
    headers = ["library", "fit s", "top10 q/s", "top1000 q/s", "scores q/s",
               "peak MiB", "lib peak MiB", "fit x", "top10 x", "top1000 x",
               "mem x"]
    out = []
    errors = []
    for r in rows:
        if "error" in r:
            out.append([r["lib"], "error"] + [None] * 9)
            errors.append("%s: %s" % (r["lib"], r["error"]))
            continue
        out.append([
            r["lib"], r["fit_s"], r["top10_qps"], r.get("top1000_qps"),
            r.get("scores_qps"), r["peak_mib"], r["lib_peak_mib"],
            # ratios: how many times rankvane is better (>1 = rankvane wins)
            ratio(r["fit_s"], base.get("fit_s")),
            ratio(base.get("top10_qps"), r["top10_qps"]),
            ratio(base.get("top1000_qps"), r.get("top1000_qps")),
            ratio(r["peak_mib"], base.get("peak_mib")),
        ])
    first = rows[0] if rows else {}
    title = "%s: %s documents" % (corpus_name, first.get("docs", "?"))
    text = [title, measure.table(headers, out),
            "(x columns: rankvane BM25's advantage over the row: its fit time, "
            "rankvane's q/s over its q/s, its peak memory over rankvane's; "
            ">1 means rankvane wins)"] + errors
    rv = base.get("rare_vs_common")
    if rv:
        text.append(
            "rankvane top-10, rare terms %s (df %s): %.1f us/query; common "
            "terms %s (df %s): %.1f us/query; ratio %.1fx"
            % (rv["rare_terms"], [int(d) for d in rv["rare_df"]],
               rv["rare_us_per_query"], rv["common_terms"],
               [int(d) for d in rv["common_df"]], rv["common_us_per_query"],
               rv["ratio"]))
    return "\n".join(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="Debian and a 50,000-document synthetic corpus, "
                             "200 queries: a smoke test")
    parser.add_argument("--corpora", nargs="+", default=None)
    parser.add_argument("--libs", nargs="+", default=list(LIBS))
    parser.add_argument("--data", default=None)
    parser.add_argument("--child", nargs=2, metavar=("LIB", "CORPUS"))
    args = parser.parse_args()

    if args.child:
        measure.emit(child(args.child[0], args.child[1], args.data,
                           args.quick))
        return

    names = args.corpora or (["debian", "synthetic"] if args.quick
                             else list(corpora.CORPORA))
    results = []
    for corpus_name in names:
        for lib in args.libs:
            argv = [os.path.abspath(__file__), "--child", lib, corpus_name]
            if args.quick:
                argv.append("--quick")
            if args.data:
                argv += ["--data", args.data]
            t0 = time.perf_counter()
            res = measure.run_child(argv)
            res.setdefault("lib", lib)
            res.setdefault("corpus", corpus_name)
            results.append(res)
            print("[%s %s done in %.0f s%s]"
                  % (corpus_name, lib, time.perf_counter() - t0,
                     ": " + res["error"] if "error" in res else ""),
                  file=sys.stderr, flush=True)
        print()
        print(report(results, corpus_name), flush=True)

    name = "peers-quick.json" if args.quick else "peers.json"
    versions = {}
    for mod in ("rankvane", "bm25s", "rank_bm25", "numba", "numpy"):
        try:
            m = __import__(mod)
            versions[mod] = getattr(m, "__version__", None)
        except ImportError:
            versions[mod] = None
    path = measure.write_json(name, {"machine": measure.machine(),
                                     "versions": versions,
                                     "results": results})
    print("\nwrote", path)


if __name__ == "__main__":
    main()
