"""Index files (rankvane_ext.save_index / load_index): file size, save and load
times next to the model's memory and set_model's time.

Every class is fitted on the Debian corpus (BM25F on its title and text
fields), saved, and loaded again, read and mapped; both loaded models must
rank identically (bit for bit). "mapped memory" is memory_usage of the
mapped model: what it holds outside the mapping.
The BM25 model also times the array forms (scores_array, topk_arrays) against
the list forms (get_scores, get_topk) on the same 200 title queries.
Then a synthetic BM25 model of 1,000,000 documents goes the same way. Times
are the best of --repeat runs, on one thread; files go to a temporary
directory (--directory to choose one with room: the synthetic file takes
about a gigabyte).

--counts CORPUS (imdb, say) adds a counts model, rankvane_ext.BM25(counts=True),
fitted on that corpus: file size, memory fitted, read and mapped, load times,
and topk_arrays (n=10) over the corpus's queries on the fitted and both
loaded models, best of --query-repeat runs; --counts-only skips the rest and
writes bench/results/index_files_counts.json instead. The section uses the
public functions only, so the same script measures an older build
side by side (run it with that build's interpreter, alternating).

    python bench/index_files.py [--repeat 3] [--synthetic-docs 1000000] [--skip-synthetic]
                                [--counts imdb [--counts-only] [--query-repeat 5]]

Prints a table per corpus and writes bench/results/index_files.json.
"""

import argparse
import gc
import json
import marshal
import os
import tempfile
import time

import rankvane
import rankvane_ext

import corpora
import measure

CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]


def best_time(fn, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def measure_class(name, corpus, queries, directory, repeat):
    def fit():
        model = getattr(rankvane, name)()
        model.set_model(corpus)
        return model

    fit_s, model = best_time(fit, repeat)
    path = os.path.join(directory, f"{name}.idx")
    save_s, _ = best_time(lambda: rankvane_ext.save_index(model, path), repeat)
    load_s, loaded = best_time(lambda: rankvane_ext.load_index(path), repeat)
    # The file is in the page cache by now: a mapped load measures the
    # checks and the copies of the small tables, not the disk.
    mmap_s, mapped = best_time(lambda: rankvane_ext.load_index(path, mmap=True), repeat)
    memory = rankvane_ext.memory_usage(model)
    mapped_memory = rankvane_ext.memory_usage(mapped)
    size = os.path.getsize(path)
    # Bit for bit: NaN scores (TF-IDF's empty document) never compare equal.
    same = all(marshal.dumps(call(copy), 2) == marshal.dumps(call(model), 2)
               for copy in (loaded, mapped)
               for call in (lambda m: m.get_topk(queries, 10), lambda m: m.get_scores(queries[:20])))
    del loaded, mapped
    os.remove(path)
    return {"class": name, "docs": model.doc_n, "memory_mib": measure.mib(memory), "file_mib": measure.mib(size),
            "file_per_memory": size / memory, "set_model_s": fit_s, "save_s": save_s, "load_s": load_s,
            "load_per_set_model": load_s / fit_s, "mmap_load_s": mmap_s, "mmap_load_per_set_model": mmap_s / fit_s,
            "mapped_memory_mib": measure.mib(mapped_memory), "same_ranking": same}


def measure_arrays(corpus, queries, repeat):
    model = rankvane.BM25()
    model.set_model(corpus)
    pairs = [("get_scores", lambda: model.get_scores(queries), "scores_array",
              lambda: rankvane_ext.scores_array(model, queries)),
             ("get_topk n=10", lambda: model.get_topk(queries, 10), "topk_arrays n=10",
              lambda: rankvane_ext.topk_arrays(model, queries, 10))]
    rows = []
    for list_name, list_call, array_name, array_call in pairs:
        list_s, _ = best_time(list_call, repeat)
        array_s, _ = best_time(array_call, repeat)
        rows.append({"list_form": list_name, "list_s": list_s, "array_form": array_name, "array_s": array_s,
                     "speedup": list_s / array_s})
    return rows


def measure_counts(corpus, queries, directory, repeat, query_repeat):
    """BM25(counts=True): its file, its loads and its queries once loaded."""
    def fit():
        model = rankvane_ext.BM25(counts=True)
        model.set_model(corpus)
        return model

    fit_s, model = best_time(fit, 1)
    path = os.path.join(directory, "counts.idx")
    save_s, _ = best_time(lambda: rankvane_ext.save_index(model, path), repeat)
    load_s, loaded = best_time(lambda: rankvane_ext.load_index(path), repeat)
    mmap_s, mapped = best_time(lambda: rankvane_ext.load_index(path, mmap=True), repeat)
    query_s = {}
    # Alternated, so that a change of the machine's pace between hours
    # falls on every model alike.
    for _ in range(query_repeat):
        for key, each in (("fitted", model), ("read", loaded), ("mapped", mapped)):
            seconds, _ = best_time(lambda: rankvane_ext.topk_arrays(each, queries, 10), 1)
            query_s[key] = min(query_s.get(key, float("inf")), seconds)
    same = all(marshal.dumps(rankvane_ext.topk_arrays(copy, queries, 10)[1].tolist(), 2) ==
               marshal.dumps(rankvane_ext.topk_arrays(model, queries, 10)[1].tolist(), 2) for copy in (loaded, mapped))
    with open(path, "rb") as file:
        version = json.loads(file.read(int.from_bytes(file.read(8), "little")))["__metadata__"]["version"]
    row = {"docs": model.doc_n, "queries": len(queries), "version": version,
           "file_mib": measure.mib(os.path.getsize(path)),
           "memory_mib": measure.mib(rankvane_ext.memory_usage(model)),
           "read_memory_mib": measure.mib(rankvane_ext.memory_usage(loaded)),
           "mapped_memory_mib": measure.mib(rankvane_ext.memory_usage(mapped)),
           "set_model_s": fit_s, "save_s": save_s, "load_s": load_s, "mmap_load_s": mmap_s,
           "topk_fitted_s": query_s["fitted"], "topk_read_s": query_s["read"], "topk_mapped_s": query_s["mapped"],
           "same_ranking": same}
    del loaded, mapped
    os.remove(path)
    return row


COUNTS_KEYS = ["version", "file_mib", "memory_mib", "read_memory_mib", "mapped_memory_mib", "save_s", "load_s",
               "mmap_load_s", "topk_fitted_s", "topk_read_s", "topk_mapped_s", "same_ranking"]


def run_counts(name, directory, repeat, query_repeat):
    docs, queries = corpora.load(name)
    row = measure_counts(docs, queries, directory, repeat, query_repeat)
    print(f"\nBM25(counts=True) on {name} ({row['docs']} documents, {row['queries']} queries, "
          f"topk_arrays n=10, {rankvane_ext.get_num_threads()} threads)")
    print(measure.table(["file version", "file MiB", "memory MiB", "read memory MiB", "mapped memory MiB", "save s",
                         "load s", "mmap load s", "topk fitted s", "topk read s", "topk mapped s", "same ranking"],
                        [[row[key] for key in COUNTS_KEYS]]))
    return row


HEADERS = ["class", "docs", "memory MiB", "file MiB", "file/memory", "set_model s", "save s", "load s",
           "load/set_model", "mmap load s", "mmap/set_model", "mapped memory MiB", "same ranking"]
KEYS = ["class", "docs", "memory_mib", "file_mib", "file_per_memory", "set_model_s", "save_s", "load_s",
        "load_per_set_model", "mmap_load_s", "mmap_load_per_set_model", "mapped_memory_mib", "same_ranking"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--synthetic-docs", type=int, default=1_000_000)
    parser.add_argument("--skip-synthetic", action="store_true")
    parser.add_argument("--directory", default=None)
    parser.add_argument("--counts", default=None, choices=corpora.CORPORA)
    parser.add_argument("--counts-only", action="store_true")
    parser.add_argument("--query-repeat", type=int, default=5)
    args = parser.parse_args()

    if args.counts_only:
        with tempfile.TemporaryDirectory(dir=args.directory) as directory:
            row = run_counts(args.counts or "imdb", directory, args.repeat, args.query_repeat)
        path = measure.write_json("index_files_counts.json", {"machine": measure.machine(),
                                                               "threads": rankvane_ext.get_num_threads(),
                                                               "corpus": args.counts or "imdb", "counts": row})
        print(f"\nwrote {path}")
        return

    results = {"machine": measure.machine(), "threads": rankvane_ext.get_num_threads(), "debian": [],
               "arrays": [], "synthetic": None, "counts": None}
    with tempfile.TemporaryDirectory(dir=args.directory) as directory:
        if args.counts:
            results["counts"] = run_counts(args.counts, directory, args.repeat, args.query_repeat)
        docs, queries = corpora.load("debian")
        fields, field_queries, _ = corpora.debian_fields()
        queries, field_queries = queries[:200], field_queries[:200]
        for name in CLASSES:
            corpus, batch = (fields, field_queries) if name == "BM25F" else (docs, queries)
            results["debian"].append(measure_class(name, corpus, batch, directory, args.repeat))
            print(f"  {name} done", flush=True)
        print("Debian descriptions (%d documents), %s" % (len(docs), measure.machine_line(results["machine"])))
        print(measure.table(HEADERS, [[row[key] for key in KEYS] for row in results["debian"]]))
        results["arrays"] = measure_arrays(docs, queries, args.repeat)
        print(f"\nArray forms, BM25, {len(queries)} title queries")
        print(measure.table(["list form", "s", "array form", "s", "speedup"],
                            [[r["list_form"], r["list_s"], r["array_form"], r["array_s"], r["speedup"]]
                             for r in results["arrays"]]))
        del docs, fields

        if not args.skip_synthetic:
            corpus, queries = corpora.synthetic(n_docs=args.synthetic_docs)
            row = measure_class("BM25", corpus, queries[:100], directory, 1)
            del corpus
            results["synthetic"] = row
            print(f"\nSynthetic Zipf corpus ({args.synthetic_docs} documents), one run each")
            print(measure.table(HEADERS, [[row[key] for key in KEYS]]))
    path = measure.write_json("index_files.json", results)
    print(f"\nwrote {path}")


if __name__ == "__main__":
    main()
