"""Raw text to a ready BM25 model, one thread: rankvane's analyzer against
tantivy's en_stem analyzer and bm25s with its English stop words and
PyStemmer.

Each library runs in its own process on the 50,000 IMDB reviews (about 65 MB
of UTF-8): the texts are read first, untimed; then each run builds a ready
model from the raw texts (analysis included) and the best of several runs
counts. Ratios are measured side by side in one invocation; quote them with
the figure of bench/bandwidth.py taken in the same hour.

  rankvane  rankvane_ext.BM25(counts=True, analyzer=Analyzer("english")).set_model(texts)
  tantivy   a RAM index, one text field with the en_stem tokenizer and term
            frequencies, one writer thread, committed and reloaded
  bm25s     bm25s.tokenize(texts, stopwords="en", stemmer=Stemmer("english")),
            then BM25().index(tokens)

Run:  python bench/analysis.py [--runs 5] [--libs rankvane tantivy bm25s]
                               [--output analysis.json]
"""

import argparse
import gc
import gzip
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import measure  # noqa: E402

LIBS = ("rankvane", "tantivy", "bm25s")


def imdb_texts(data=None):
    root = data or os.path.join(HERE, "..", "..", "shared", "data")
    path = os.path.join(root, "collections", "imdb-reviews", "reviews.jsonl.gz")
    with gzip.open(path, "rt", encoding="utf-8") as file:
        return [json.loads(line)["text"] for line in file]


def build_rankvane():
    import rankvane_ext

    rankvane_ext.set_num_threads(1)
    analyzer = rankvane_ext.Analyzer("english")

    def build(texts):
        model = rankvane_ext.BM25(counts=True, analyzer=analyzer)
        model.set_model(texts)
        return model.doc_n

    return build


def build_tantivy():
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", tokenizer_name="en_stem", index_option="freq")
    schema = builder.build()

    def build(texts):
        index = tantivy.Index(schema)
        writer = index.writer(heap_size=256_000_000, num_threads=1)
        for text in texts:
            writer.add_document(tantivy.Document(body=text))
        writer.commit()
        writer.wait_merging_threads()
        index.reload()
        return index.searcher().num_docs

    return build


def build_bm25s():
    import bm25s
    import Stemmer

    stemmer = Stemmer.Stemmer("english")

    def build(texts):
        tokens = bm25s.tokenize(texts, stopwords="en", stemmer=stemmer, show_progress=False)
        retriever = bm25s.BM25()
        retriever.index(tokens, show_progress=False)
        return len(texts)

    return build


BUILDERS = {"rankvane": build_rankvane, "tantivy": build_tantivy, "bm25s": build_bm25s}


def child(lib, runs, data):
    texts = imdb_texts(data)
    text_bytes = sum(len(text.encode("utf-8")) for text in texts)
    build = BUILDERS[lib]()
    times, cpu_times = [], []
    for _ in range(runs):
        gc.collect()
        started, cpu_started = time.perf_counter(), time.process_time()
        documents = build(texts)
        times.append(time.perf_counter() - started)
        # Every thread of the process: on a busy machine the fairer figure.
        cpu_times.append(time.process_time() - cpu_started)
    best = min(times)
    return {"lib": lib, "documents": documents, "text_mb": text_bytes / 1e6, "seconds": times, "best_s": best,
            "cpu_seconds": cpu_times, "best_cpu_s": min(cpu_times), "mb_per_s": text_bytes / 1e6 / best,
            "peak_rss_mib": measure.mib(measure.maxrss())}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--libs", nargs="+", default=list(LIBS))
    parser.add_argument("--data", default=None)
    parser.add_argument("--output", default="analysis.json")
    parser.add_argument("--child", default=None)
    args = parser.parse_args()
    if args.child:
        measure.emit(child(args.child, args.runs, args.data))
        return

    machine = measure.machine()
    print("machine:", measure.machine_line(machine), flush=True)
    results = measure.run_libs(__file__, args.libs, ["--runs", args.runs], args.data, "best_s")
    by_lib = {r["lib"]: r for r in results if "best_s" in r}
    base = by_lib.get("rankvane")
    rows = [[r["lib"], "%.2f" % r["best_s"], "%.2f" % r["best_cpu_s"], "%.1f" % r["mb_per_s"],
             "%.0f" % r["peak_rss_mib"],
             "%.1fx" % (r["best_s"] / base["best_s"]) if base else "-",
             "%.1fx" % (r["best_cpu_s"] / base["best_cpu_s"]) if base else "-"]
            for r in by_lib.values()]
    print(measure.table(["library", "best s", "best CPU s", "MB/s", "peak RSS MiB", "time / rankvane",
                         "CPU / rankvane"], rows))
    path = measure.write_json(args.output, {"machine": machine, "results": results})
    print("wrote", path)


if __name__ == "__main__":
    main()
