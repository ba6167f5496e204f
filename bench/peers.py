"""rankvane against other BM25 libraries and engines, on the same tokens.

Libraries: rankvane BM25 (plus BM25L and BM25Plus for memory),
rankvane_ext.BM25(counts=True) ("rankvane-counts": weights read term counts,
as bm25s, PISA and tantivy weigh them), bm25s with its
default numpy backend and with its numba backend (method "lucene", k1 1.5,
b 0.75), rank_bm25 BM25Okapi (on a sample of the queries: it scores every
document in Python), tantivy and PISA. Every library gets the same token lists
built by bench/corpora.py; bm25s builds its own vocabulary from them.

  tantivy  the `tantivy` package: an index in a temporary directory (its
           pages stay in the page cache, so it searches as from RAM; the
           directory's size is its index size) with one text field, each
           document's tokens joined with spaces and split again by tantivy's
           "whitespace" tokenizer (no lower-casing, no length filter, so it
           sees exactly our tokens), frequencies without positions. A query
           is a boolean Should query of one term query per distinct token,
           built with the Query API (no query parser), searched with
           searcher.search(query, n, count=False) so that it may skip
           documents. Its BM25 has k1 1.2, b 0.75, fixed in tantivy: the rows
           compare speed, not scores. Fit: writer with one thread, adding the
           documents, commit, waiting for merges, reloading the searcher.
  pisa     PISA through `pyterrier-pisa`: a pre-tokenised index (documents as
           {token: count} dicts, scale 1 so that counts stay counts), stemmer
           "none", stopwords "none", threads=1; retrieval with bm25(k1=1.5,
           b=0.75) and its default block-max WAND at n=10 and n=1000, queries
           as a DataFrame of qid and query_toks {token: 1.0} per distinct
           token (toks_scale 1). Fit: pyterrier-pisa's Python inversion,
           PISA's merge, and the wand data and compressed index that the two
           retrievers build. Its times include the pandas frames in and out
           that its API works with. The index lives in a temporary directory
           under /tmp that the child removes; its size is reported, and its
           mapped pages count in the resident set only once touched.
           Importing pyterrier does not start Java: nothing here needs it.

Corpora: Debian descriptions with 2,000 title queries (debian) and with 2,000
spans of 2 to 5 consecutive tokens of random documents (debian-spans), IMDB
reviews (1,000 such spans), synthetic Zipf corpus of 1,000,000 documents
(1,000 queries of 2 to 6 tokens).

Each (library, corpus) runs in its own child process. Single-thread rows set
the OMP/MKL/OpenBLAS/NUMBA thread counts to 1, bm25s retrieves with
n_threads=0 (sequential), rankvane gets rankvane_ext.set_num_threads(1) where
that exists; tantivy and PISA start thread pools of their own, so their
children are pinned to one core. Then rankvane and bm25s-numba again with all
cores ("rankvane (N threads)"): no thread-count variables, rankvane_ext.
set_num_threads(0) (the rows are skipped with a note when the module lacks
it), bm25s with n_threads=-1 (os.cpu_count() numba threads). Numba code is
compiled on a tiny corpus before anything is timed. Measured:
  fit        seconds to index the token lists
  top10/1000 queries per second over the whole batch (best of up to
             THROUGHPUT_RUNS runs within THROUGHPUT_SECONDS: this machine's
             speed varies from second to second, and the best run is the one
             least disturbed);
             rankvane answers through rankvane_ext.topk_arrays (numpy
             arrays, like bm25s) where the build has it
  scores     queries per second of full score vectors (get_scores), in small
             batches so that the Python lists stay small
  memory     resident set before the fit (corpus built), peak during fit and
             top-n queries, and that peak minus the baseline
  index      the index's own size: rankvane's memory_usage and its index
             file (rankvane_ext.save_index), tantivy's and PISA's index
             directories, bm25s's saved model directory
For rankvane on the synthetic corpus also: top-10 time of a query of three
rare terms against a query of the three most common terms (target: >= 20x).
Each corpus ends with the ratios the targets need: one-thread top-1000 of
rankvane over bm25s-numba, top-10 of rankvane over the fastest of bm25s-numba,
PISA and tantivy, and all cores over one thread.

With --baseline PYTHON, every rankvane row runs a second time, right after
its own, under that interpreter (an environment with another rankvane build
installed, the one before a change): the "@baseline" rows, and each corpus
ends with the new build's figures over the baseline's.

Run:  python bench/peers.py [--quick] [--baseline PYTHON]
                            [--corpora debian debian-spans imdb synthetic]
                            [--libs rankvane bm25s-numba tantivy pisa ...]
                            [--data DIR] [--merge] [--output NAME]
Prints the machine and one table per corpus with ratios against rankvane BM25
and writes bench/results/peers.json (peers-quick.json with --quick).
"""

import argparse
import collections
import gc
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corpora  # noqa: E402
import measure  # noqa: E402

ALL_CORES = "/all-cores"
BASELINE = "@baseline"
LIBS = ("rankvane", "rankvane-counts", "rankvane-BM25L", "rankvane-BM25Plus",
        "bm25s-numpy",
        "bm25s-numba", "rank_bm25", "tantivy", "pisa",
        "rankvane" + ALL_CORES, "bm25s-numba" + ALL_CORES)
# Libraries that start threads whatever the settings: pinned to one core.
PINNED = ("tantivy", "pisa")
K1, B = 1.5, 0.75
# rank_bm25 scores every document in Python: queries timed per corpus.
RANK_BM25_SAMPLE = {"debian": 200, "debian-spans": 200, "imdb": 200,
                    "synthetic": 20}


def directory_size(path):
    size = 0
    for root, _, files in os.walk(path):
        size += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return size


class Skipped(Exception):
    """A row that cannot run on this build; reported, not an error."""


def label(lib):
    if lib.endswith(ALL_CORES):
        return "%s (%d threads)" % (lib[:-len(ALL_CORES)], os.cpu_count())
    return lib


class Rankvane:
    def __init__(self, cls_name, all_cores=False, counts=False):
        import rankvane
        import rankvane_ext

        set_threads = getattr(rankvane_ext, "set_num_threads", None)
        if all_cores:
            if set_threads is None:
                raise Skipped("rankvane_ext.set_num_threads is missing in "
                              "this build")
            set_threads(0)
        elif set_threads is not None:
            set_threads(1)
        if counts:
            if not hasattr(rankvane_ext, cls_name):
                raise Skipped("rankvane_ext has no counts option in this "
                              "build")
            self.model = getattr(rankvane_ext, cls_name)(counts=True)
        else:
            self.model = getattr(rankvane, cls_name)()
        self.topk_arrays = getattr(rankvane_ext, "topk_arrays", None)
        self.rankvane_ext = rankvane_ext

    def fit(self, corpus):
        self.model.set_model(corpus)

    def extra(self):
        ext = self.rankvane_ext
        out = {"memory_usage_mib": measure.mib(ext.memory_usage(self.model))}
        with tempfile.TemporaryDirectory(prefix="rankvane-bench-") as tmp:
            path = os.path.join(tmp, "model.rvx")
            ext.save_index(self.model, path)
            out["index_mib"] = measure.mib(os.path.getsize(path))
        return out

    def topk(self, queries, k):
        # numpy arrays, as bm25s returns them: Python lists of a top-1000
        # cost about as much to build as the search itself.
        if self.topk_arrays is not None:
            return self.topk_arrays(self.model, queries, k)
        return self.model.get_topk(queries, k)

    def scores(self, queries):
        return self.model.get_scores(queries)


class Bm25s:
    def __init__(self, backend, all_cores=False):
        import bm25s

        self.bm25s = bm25s
        self.backend = backend
        # 0 runs sequentially; -1 means os.cpu_count() numba threads.
        self.n_threads = -1 if all_cores else 0
        self.model = bm25s.BM25(k1=K1, b=B, method="lucene", backend=backend)
        # Compile numba code (index builder of this instance and the shared
        # retrieval kernel) outside the timings.
        tiny = [["a", "b"], ["b", "c"], ["c", "d", "a"]]
        self.model.index(tiny, show_progress=False)
        self.model.retrieve([["a"], ["b", "c"]], k=2, show_progress=False,
                            n_threads=self.n_threads)
        self.model.get_scores(["a", "b"])

    def fit(self, corpus):
        self.model.index(corpus, show_progress=False)

    def extra(self):
        with tempfile.TemporaryDirectory(prefix="rankvane-bench-") as tmp:
            self.model.save(tmp)
            return {"index_mib": measure.mib(directory_size(tmp))}

    def topk(self, queries, k):
        return self.model.retrieve(queries, k=k, show_progress=False,
                                   n_threads=self.n_threads)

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


class Tantivy:
    HEAP = 256_000_000

    def __init__(self):
        import tantivy

        self.tv = tantivy
        builder = tantivy.SchemaBuilder()
        builder.add_text_field("body", tokenizer_name="whitespace",
                               index_option="freq")
        self.schema = builder.build()
        self.index = None
        self.searcher = None
        self.dir = tempfile.mkdtemp(prefix="rankvane-bench-tantivy-")

    def fit(self, corpus):
        tv = self.tv
        self.index = tv.Index(self.schema, path=self.dir)
        writer = self.index.writer(heap_size=self.HEAP, num_threads=1)
        document = tv.Document
        for doc in corpus:
            writer.add_document(document(body=" ".join(doc)))
        writer.commit()
        writer.wait_merging_threads()
        self.index.reload()
        self.searcher = self.index.searcher()

    def topk(self, queries, k):
        tv = self.tv
        schema = self.schema
        term = tv.Query.term_query
        boolean = tv.Query.boolean_query
        should = tv.Occur.Should
        search = self.searcher.search
        out = []
        for q in queries:
            query = boolean([(should, term(schema, "body", t,
                                           index_option="freq"))
                             for t in dict.fromkeys(q)])
            out.append(search(query, k, count=False).hits)
        return out

    def extra(self):
        return {"segments": self.searcher.num_segments,
                "index_mib": measure.mib(directory_size(self.dir))}

    def close(self):
        self.searcher = self.index = None
        shutil.rmtree(self.dir, ignore_errors=True)


class Pisa:
    def __init__(self):
        import pandas
        import pyterrier_pisa

        self.pd = pandas
        self.pp = pyterrier_pisa
        self.dir = tempfile.mkdtemp(prefix="rankvane-bench-pisa-")
        self.retrievers = {}

    def fit(self, corpus):
        pp = self.pp
        counter = collections.Counter
        index = pp.PisaIndex(os.path.join(self.dir, "index"), stemmer="none",
                             stops="none", threads=1)
        docs = ({"docno": str(i), "toks": counter(d)}
                for i, d in enumerate(corpus))
        # scale 1: the index holds term counts, not counts times 100.
        index.toks_indexer(scale=1.0).index(docs)
        self.retrievers = {
            k: index.bm25(k1=K1, b=B, num_results=k, threads=1,
                          toks_scale=1.0)
            for k in (10, 1000)}

    def topk(self, queries, k):
        frame = self.pd.DataFrame({
            "qid": [str(i) for i in range(len(queries))],
            "query_toks": [dict.fromkeys(q, 1.0) for q in queries]})
        return self.retrievers[k].transform(frame)

    def extra(self):
        return {"index_mib": measure.mib(directory_size(self.dir))}

    def close(self):
        self.retrievers = {}
        shutil.rmtree(self.dir, ignore_errors=True)


def make(lib):
    all_cores = lib.endswith(ALL_CORES)
    if all_cores:
        lib = lib[:-len(ALL_CORES)]
    if lib == "rankvane":
        return Rankvane("BM25", all_cores)
    if lib == "rankvane-counts" and not all_cores:
        return Rankvane("BM25", counts=True)
    if lib.startswith("rankvane-") and not all_cores:
        return Rankvane(lib.split("-", 1)[1])
    if lib in ("bm25s-numba", "bm25s-numpy"):
        if all_cores and lib != "bm25s-numba":
            raise ValueError(lib + ALL_CORES)
        return Bm25s(lib.split("-", 1)[1], all_cores)
    if all_cores:
        raise ValueError(lib + ALL_CORES)
    if lib == "rank_bm25":
        return RankBm25()
    if lib == "tantivy":
        return Tantivy()
    if lib == "pisa":
        return Pisa()
    raise ValueError(lib)


def pin_one_core():
    """Keep a library's own thread pools on one core; returns that core."""
    core = max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {core})
    return core


THROUGHPUT_RUNS = 7
THROUGHPUT_SECONDS = 4.0


def throughput(fn, queries):
    secs, _ = measure.timed(lambda: fn(queries), min_total=THROUGHPUT_SECONDS,
                            max_reps=THROUGHPUT_RUNS)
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
    pinned = pin_one_core() if lib in PINNED else None
    try:
        engine = make(lib)
    except Skipped as exc:
        return {"lib": lib, "corpus": corpus_name, "skipped": str(exc)}
    try:
        return measure_engine(engine, lib, corpus_name, data, quick, pinned)
    finally:
        if hasattr(engine, "close"):
            engine.close()


def measure_engine(engine, lib, corpus_name, data, quick, pinned):
    corpus, queries = corpora.load(corpus_name, data, quick)
    if quick:
        queries = queries[:200]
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
        "threads": os.cpu_count() if lib.endswith(ALL_CORES) else 1,
        "pinned_core": pinned,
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
    if hasattr(engine, "extra"):
        res.update(engine.extra())
    if lib in ("rankvane", "rankvane-counts", "rank_bm25", "bm25s-numpy",
               "bm25s-numba"):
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


def target_ratios(rows):
    """The ratios the targets name, from one corpus's rows."""
    ok = {r["lib"]: r for r in rows if "error" not in r and "skipped" not in r}

    def qps(lib, key):
        return ok.get(lib, {}).get(key)

    out = {"top1000_rankvane_over_bm25s_numba": ratio(
        qps("rankvane", "top1000_qps"), qps("bm25s-numba", "top1000_qps"))}
    peers = [(qps(lib, "top10_qps"), lib)
             for lib in ("bm25s-numba", "pisa", "tantivy")
             if qps(lib, "top10_qps")]
    if peers:
        best_qps, best = max(peers)
        out["top10_fastest_peer"] = best
        out["top10_rankvane_over_fastest_peer"] = ratio(
            qps("rankvane", "top10_qps"), best_qps)
    tantivy_index = ok.get("tantivy", {}).get("index_mib")
    for lib in ("rankvane", "rankvane-counts"):
        for key in ("memory_usage_mib", "index_mib"):
            out["%s_%s_over_tantivy_index" % (lib, key[:-4])] = ratio(
                ok.get(lib, {}).get(key), tantivy_index)
    for lib in ("rankvane", "bm25s-numba"):
        for n in ("10", "1000"):
            key = "top%s_qps" % n
            out["%s_all_cores_over_one_top%s" % (lib, n)] = ratio(
                qps(lib + ALL_CORES, key), qps(lib, key))
    return out


def ok_row(rows, lib):
    return next((r for r in rows if r["lib"] == lib and "error" not in r
                 and "skipped" not in r), {})


def _x(v):
    return "-" if v is None else "%.2fx" % v


def report(results, corpus_name):
    rows = [r for r in results if r["corpus"] == corpus_name]
    base = next((r for r in rows if r["lib"] == "rankvane"
                 and "error" not in r and "skipped" not in r), {})
    headers = ["library", "fit s", "top10 q/s", "top1000 q/s", "scores q/s",
               "peak MiB", "lib peak MiB", "held MiB", "index MiB", "fit x",
               "top10 x", "top1000 x", "mem x"]
    out = []
    notes = []
    for r in rows:
        if "error" in r or "skipped" in r:
            word = "error" if "error" in r else "skipped"
            out.append([label(r["lib"]), word] + [None] * 11)
            notes.append("%s %s: %s" % (label(r["lib"]), word, r[word]))
            continue
        out.append([
            label(r["lib"]), r["fit_s"], r["top10_qps"], r.get("top1000_qps"),
            r.get("scores_qps"), r["peak_mib"], r["lib_peak_mib"],
            r.get("memory_usage_mib"), r.get("index_mib"),
            # ratios: how many times rankvane is better (>1 = rankvane wins)
            ratio(r["fit_s"], base.get("fit_s")),
            ratio(base.get("top10_qps"), r["top10_qps"]),
            ratio(base.get("top1000_qps"), r.get("top1000_qps")),
            ratio(r["peak_mib"], base.get("peak_mib")),
        ])
        if r.get("segments") is not None:
            notes.append("%s: %d segment(s)" % (label(r["lib"]),
                                               r["segments"]))
    first = next((r for r in rows if "docs" in r), {})
    title = "%s: %s documents, %s queries" % (
        corpus_name, first.get("docs", "?"),
        next((r["queries_timed"] for r in rows
              if r.get("lib") == "rankvane" and "queries_timed" in r), "?"))
    text = [title, measure.table(headers, out),
            "(x columns: rankvane BM25's advantage over the row: its fit time, "
            "rankvane's q/s over its q/s, its peak memory over rankvane's; "
            ">1 means rankvane wins; held: rankvane's memory_usage; index: "
            "rankvane's index file, the other libraries' index or saved "
            "directory)"] + notes
    rv = base.get("rare_vs_common")
    if rv:
        text.append(
            "rankvane top-10, rare terms %s (df %s): %.1f us/query; common "
            "terms %s (df %s): %.1f us/query; ratio %.1fx"
            % (rv["rare_terms"], [int(d) for d in rv["rare_df"]],
               rv["rare_us_per_query"], rv["common_terms"],
               [int(d) for d in rv["common_df"]], rv["common_us_per_query"],
               rv["ratio"]))
    t = target_ratios(rows)
    text.append("one thread, top-1000 q/s, rankvane / bm25s-numba: %s"
                % _x(t["top1000_rankvane_over_bm25s_numba"]))
    text.append("one thread, top-10 q/s, rankvane / fastest of bm25s-numba, "
                "pisa, tantivy (%s): %s"
                % (t.get("top10_fastest_peer", "-"),
                   _x(t.get("top10_rankvane_over_fastest_peer"))))
    for lib in sorted({r["lib"][:-len(BASELINE)] for r in rows
                       if r["lib"].endswith(BASELINE)}):
        new, old = ok_row(rows, lib), ok_row(rows, lib + BASELINE)
        text.append("%s / its baseline: top-10 q/s %s, top-1000 q/s %s, "
                    "fit time %s, memory_usage %s, index file %s"
                    % (label(lib),
                       _x(ratio(new.get("top10_qps"), old.get("top10_qps"))),
                       _x(ratio(new.get("top1000_qps"),
                                old.get("top1000_qps"))),
                       _x(ratio(new.get("fit_s"), old.get("fit_s"))),
                       _x(ratio(new.get("memory_usage_mib"),
                                old.get("memory_usage_mib"))),
                       _x(ratio(new.get("index_mib"), old.get("index_mib")))))
    for lib in ("rankvane", "rankvane-counts"):
        text.append("%s over tantivy's index directory: memory_usage %s, "
                    "index file %s"
                    % (lib, _x(t["%s_memory_usage_over_tantivy_index" % lib]),
                       _x(t["%s_index_over_tantivy_index" % lib])))
    for lib in ("rankvane", "bm25s-numba"):
        text.append("%s / %s, q/s: top-10 %s, top-1000 %s"
                    % (label(lib + ALL_CORES), lib,
                       _x(t["%s_all_cores_over_one_top10" % lib]),
                       _x(t["%s_all_cores_over_one_top1000" % lib])))
    return "\n".join(text)


def versions():
    from importlib import metadata

    out = {}
    for dist in ("rankvane", "bm25s", "rank-bm25", "numba", "numpy",
                 "tantivy", "pyterrier-pisa", "python-terrier", "pandas"):
        try:
            out[dist] = metadata.version(dist)
        except metadata.PackageNotFoundError:
            out[dist] = None
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="Debian and a 50,000-document synthetic corpus, "
                             "200 queries: a smoke test")
    parser.add_argument("--corpora", nargs="+", default=None)
    parser.add_argument("--libs", nargs="+", default=list(LIBS))
    parser.add_argument("--data", default=None)
    parser.add_argument("--merge", action="store_true",
                        help="replace only the rows run now in the existing "
                             "JSON (to re-run a noisy library and corpus)")
    parser.add_argument("--output", default=None,
                        help="JSON file name under bench/results (default "
                             "peers.json, peers-quick.json with --quick)")
    parser.add_argument("--baseline", default=None, metavar="PYTHON",
                        help="also run the rankvane rows under this "
                             "interpreter, for old against new builds")
    parser.add_argument("--child", nargs=2, metavar=("LIB", "CORPUS"))
    args = parser.parse_args()

    if args.child:
        measure.emit(child(args.child[0], args.child[1], args.data,
                           args.quick))
        return

    machine = measure.machine()
    print("machine:", measure.machine_line(machine), flush=True)
    names = args.corpora or (["debian", "synthetic"] if args.quick
                             else list(corpora.CORPORA))
    name = args.output or ("peers-quick.json" if args.quick
                           else "peers.json")
    results = []
    if args.merge:
        with open(os.path.join(measure.RESULTS_DIR, name)) as fh:
            results = json.load(fh)["results"]
    runs = []
    for lib in args.libs:
        runs.append((lib, lib, None))
        if args.baseline and lib.startswith("rankvane"):
            runs.append((lib + BASELINE, lib, args.baseline))
    for corpus_name in names:
        for lib, child_lib, python in runs:
            argv = [os.path.abspath(__file__), "--child", child_lib,
                    corpus_name]
            if args.quick:
                argv.append("--quick")
            if args.data:
                argv += ["--data", args.data]
            t0 = time.perf_counter()
            res = measure.run_child(argv, all_cores=lib.endswith(ALL_CORES),
                                    python=python)
            res["lib"] = lib
            res.setdefault("corpus", corpus_name)
            res["load_avg_after"] = os.getloadavg()
            old = [i for i, r in enumerate(results)
                   if r["lib"] == lib and r["corpus"] == corpus_name]
            if old:
                results[old[0]] = res
            else:
                results.append(res)
            print("[%s %s done in %.0f s%s]"
                  % (corpus_name, lib, time.perf_counter() - t0,
                     ": " + res["error"] if "error" in res else ""),
                  file=sys.stderr, flush=True)
        print()
        print(report(results, corpus_name), flush=True)

    corpus_names = []
    for r in results:
        if r["corpus"] not in corpus_names:
            corpus_names.append(r["corpus"])
    ratios = {c: target_ratios([r for r in results if r["corpus"] == c])
              for c in corpus_names}
    machine["line"] = measure.machine_line(machine)
    path = measure.write_json(name, {"machine": machine,
                                     "versions": versions(),
                                     "ratios": ratios,
                                     "results": results})
    print("\nwrote", path)


if __name__ == "__main__":
    main()
