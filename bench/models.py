"""Fit time, top-10 query time and memory of every rankvane model class.

For each class (TFIDF, BM25, BM11, BM15, BM25L, BM25Plus, BM25T, BM25F) and
each corpus (Debian descriptions; synthetic Zipf corpus of 1,000,000
documents), one child process builds the corpus, then fits the model with its
default parameters (`set_model(corpus)`) and runs `get_topk(queries, 10)` on
the whole query batch. BM25F gets two fields: title and text on Debian, the
first 8 tokens and the rest on the synthetic corpus.

Reported per run: fit seconds, top-10 milliseconds per query, resident memory
before the fit (corpus built), the peak during fit and query (high-water mark
reset after the corpus was built), the peak minus the baseline (the module's
own share) and ru_maxrss of the child.

Run:  python bench/models.py [--quick] [--corpora debian synthetic]
                             [--classes BM25 BM25F] [--data DIR]
Writes bench/results/models.json (models-quick.json with --quick).
"""

import argparse
import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corpora  # noqa: E402
import measure  # noqa: E402

CLASSES = ("TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T",
           "BM25F")


def child(cls_name, corpus_name, data, quick):
    import rankvane

    if corpus_name == "debian":
        if cls_name == "BM25F":
            corpus, queries, _ = corpora.debian_fields(data)
        else:
            corpus, queries = corpora.debian(data)
    else:
        corpus, queries = corpora.load(corpus_name, data, quick)
        if cls_name == "BM25F":
            corpus = corpora.synthetic_fields(corpus)
    gc.collect()
    measure.reset_peak()
    before = measure.rss()

    model = getattr(rankvane, cls_name)()
    t0 = time.perf_counter()
    model.set_model(corpus)
    fit = time.perf_counter() - t0
    after_fit = measure.rss()
    peak_fit = measure.hwm()

    model.get_topk(queries[:5], 10)  # first-call effects out of the timing
    query_s, _ = measure.timed(lambda: model.get_topk(queries, 10),
                               min_total=2.0, max_reps=3)
    return {
        "class": cls_name,
        "corpus": corpus_name,
        "docs": model.doc_n,
        "queries": len(queries),
        "fit_s": fit,
        "top10_ms_per_query": 1000 * query_s / len(queries),
        "top10_qps": len(queries) / query_s,
        "rss_before_mib": measure.mib(before),
        "rss_after_fit_mib": measure.mib(after_fit),
        "peak_fit_mib": measure.mib(peak_fit),
        "peak_mib": measure.mib(measure.hwm()),
        "module_peak_mib": measure.mib(measure.hwm() - before),
        "module_held_mib": measure.mib(after_fit - before),
        "maxrss_mib": measure.mib(measure.maxrss()),
        "rankvane_built": (measure.module_stamp() or {}).get("built"),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="small synthetic corpus, for smoke testing")
    parser.add_argument("--corpora", nargs="+",
                        default=["debian", "synthetic"])
    parser.add_argument("--classes", nargs="+", default=list(CLASSES))
    parser.add_argument("--data", default=None)
    parser.add_argument("--child", nargs=2, metavar=("CLASS", "CORPUS"))
    args = parser.parse_args()

    if args.child:
        measure.emit(child(args.child[0], args.child[1], args.data,
                           args.quick))
        return

    results = []
    for corpus_name in args.corpora:
        for cls_name in args.classes:
            argv = [os.path.abspath(__file__), "--child", cls_name,
                    corpus_name]
            if args.quick:
                argv.append("--quick")
            if args.data:
                argv += ["--data", args.data]
            res = measure.run_child(argv)
            res.setdefault("class", cls_name)
            res.setdefault("corpus", corpus_name)
            results.append(res)
            print("%-9s %-9s %s" % (corpus_name, cls_name,
                                    res.get("error") or
                                    "fit %.2f s" % res["fit_s"]),
                  file=sys.stderr, flush=True)

    headers = ["class", "fit s", "top10 ms/q", "rss before MiB",
               "peak MiB", "module peak MiB", "module held MiB"]
    for corpus_name in args.corpora:
        rows = []
        errors = []
        for r in results:
            if r["corpus"] != corpus_name:
                continue
            if "error" in r:
                rows.append([r["class"], "error"] + [None] * 5)
                errors.append("%s: %s" % (r["class"], r["error"]))
                continue
            rows.append([r["class"], r["fit_s"], r["top10_ms_per_query"],
                         r["rss_before_mib"], r["peak_mib"],
                         r["module_peak_mib"], r["module_held_mib"]])
        n = next((r for r in results
                  if r["corpus"] == corpus_name and "docs" in r), {})
        print("\n%s (%s docs, %s queries)" % (corpus_name, n.get("docs"),
                                               n.get("queries")))
        print(measure.table(headers, rows))
        for e in errors:
            print(e)

    name = "models-quick.json" if args.quick else "models.json"
    path = measure.write_json(name, {"machine": measure.machine(),
                                     "results": results})
    print("\nwrote", path)


if __name__ == "__main__":
    main()
