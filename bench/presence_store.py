"""A presence store packed (long lists kept) against one unpacked, as two
builds: each build's BM25() on one thread, in processes of its own, the two
builds alternated run by run.

Per corpus: set_model's time (best of --fits), memory_usage, the index
file's size, and topk_arrays at n=10 and n=1000 over every query (best of
--rounds). Each run prints one row per build; the summary gives, per value,
the median over runs of the paired ratio new/old. Both builds must rank
alike, scores bit for bit (digests compared).

    python bench/presence_store.py --old /work/venv-old/bin/python \
        --new /work/venv-new/bin/python imdb debian debian-spans --runs 5
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import corpora  # noqa: E402


def child(corpus_name, rounds, fits):
    import rankvane
    import rankvane_ext

    rankvane_ext.set_num_threads(1)
    corpus, queries = corpora.load(corpus_name)
    fit_s = float("inf")
    for _ in range(fits):
        model = rankvane.BM25()
        start = time.perf_counter()
        model.set_model(corpus)
        fit_s = min(fit_s, time.perf_counter() - start)
    row = {"corpus": corpus_name, "fit_s": fit_s, "memory_mib": rankvane_ext.memory_usage(model) / 2**20}
    with tempfile.TemporaryDirectory(prefix="rankvane-presence-") as tmp:
        path = os.path.join(tmp, "bm25.idx")
        rankvane_ext.save_index(model, path)
        row["file_mib"] = os.path.getsize(path) / 2**20
    rankvane_ext.topk_arrays(model, queries[:3], 10)  # first-call effects out of the timing
    for n in (10, 1000):
        best = float("inf")
        for _ in range(rounds):
            start = time.perf_counter()
            scores, indices = rankvane_ext.topk_arrays(model, queries, n)
            best = min(best, time.perf_counter() - start)
        row[f"top{n}_qps"] = len(queries) / best
        row[f"top{n}_digest"] = hashlib.sha256(scores.tobytes() + indices.tobytes()).hexdigest()[:16]
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpora", nargs="*", default=["imdb"])
    parser.add_argument("--old", help="the Python of the build with the unpacked store")
    parser.add_argument("--new", help="the Python of the build with the packed store")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--fits", type=int, default=3)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.corpora[0], args.rounds, args.fits)))
        return
    keys = ("fit_s", "memory_mib", "file_mib", "top10_qps", "top1000_qps")
    for corpus in args.corpora:
        ratios = {key: [] for key in keys}
        for run in range(args.runs):
            rows = {}
            # Which build goes first alternates too.
            order = ("old", "new") if run % 2 == 0 else ("new", "old")
            for build in order:
                python = getattr(args, build)
                out = subprocess.run([python, os.path.abspath(__file__), corpus, "--child", "--rounds",
                                      str(args.rounds), "--fits", str(args.fits)],
                                     check=True, capture_output=True, text=True).stdout
                rows[build] = json.loads(out)
                print(json.dumps({"build": build, "run": run, **rows[build]}), flush=True)
            for n in (10, 1000):
                if rows["old"][f"top{n}_digest"] != rows["new"][f"top{n}_digest"]:
                    sys.exit(f"{corpus}: the builds' top-{n} differ")
            for key in keys:
                ratios[key].append(rows["new"][key] / rows["old"][key])
        print(corpus + ": median new/old over " + str(args.runs) + " paired runs: " +
              ", ".join(f"{key} {statistics.median(ratios[key]):.3f}" for key in keys), flush=True)


if __name__ == "__main__":
    main()
