"""Save and load times and file sizes of BM25 model files on the Debian corpus.

A model file holds the weight table `tf` in full (one float per term and
document, as the file format requires), so its size grows with vocabulary x
documents: this script measures growing prefixes of the corpus and states what
the whole corpus would need. Each prefix runs in the same process; peak memory
is that of the largest step.

    python bench/persistence.py [--sizes 1000,3000,6000]
"""

import argparse
import json
import os
import resource
import tempfile
import time

import rankvane

import corpora


def measure(docs, queries, size, directory):
    model = rankvane.BM25()
    model.set_model(docs[:size])
    vocabulary = len(model.df)
    path = os.path.join(directory, "model.pkl")
    start = time.perf_counter()
    model.save_model(path)
    save_s = time.perf_counter() - start
    file_bytes = os.path.getsize(path)
    loaded = rankvane.BM25()
    start = time.perf_counter()
    loaded.load_model(path)
    load_s = time.perf_counter() - start
    same = loaded.get_topk(queries, 10) == model.get_topk(queries, 10)
    os.remove(path)
    return {"docs": size, "vocabulary": vocabulary, "file_mib": file_bytes / 2**20, "save_s": save_s,
            "load_s": load_s, "bytes_per_term_and_doc": file_bytes / (vocabulary * size),
            "same_top10_after_load": same}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,3000,6000")
    args = parser.parse_args()
    docs, queries = corpora.load("debian")
    queries = queries[:200]
    rows = []
    with tempfile.TemporaryDirectory() as directory:
        for size in (int(s) for s in args.sizes.split(",")):
            rows.append(measure(docs, queries, size, directory))
            r = rows[-1]
            print(f"{r['docs']:>6} docs  {r['vocabulary']:>6} terms  file {r['file_mib']:8.1f} MiB  "
                  f"save {r['save_s']:6.2f} s  load {r['load_s']:6.2f} s  same top-10: {r['same_top10_after_load']}")
    full = rankvane.BM25()
    full.set_model(docs)
    vocabulary = len(full.df)
    estimate_gib = rows[-1]["bytes_per_term_and_doc"] * vocabulary * len(docs) / 2**30
    print(f"whole corpus: {len(docs)} docs x {vocabulary} terms -> about {estimate_gib:.0f} GiB of model file")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak RSS {peak:.0f} MiB")
    os.makedirs(os.path.join(os.path.dirname(__file__), "results"), exist_ok=True)
    with open(os.path.join(os.path.dirname(__file__), "results", "persistence.json"), "w") as out:
        json.dump({"rows": rows, "whole_corpus": {"docs": len(docs), "vocabulary": vocabulary,
                                                  "estimated_file_gib": estimate_gib}, "peak_rss_mib": peak},
                  out, indent=1)


if __name__ == "__main__":
    main()
