"""Filtered top-n throughput: rankvane_ext.topk_arrays with allow=, on one
thread, for BM25 presence and counts at top-10 and top-1000, with no filter
and with filters allowing 50% and 5% of the documents (random, seeded), and
5% in one run (a range of indices, as a date filter on a corpus in date order
gives).

With --baseline PYTHON every round also runs under that interpreter (another
build, e.g. the one before a change), each build in its own process, the two
side by side; the table gives the best of the rounds for each and the ratio
(this build's queries/s over the baseline's). The two builds' results are
checked equal, row by row.

    python bench/filters.py [--corpus imdb] [--baseline PYTHON] [--rounds 3]
"""

import argparse
import hashlib
import os
import sys

import numpy as np

import corpora
import measure

MODELS = [("BM25", False), ("BM25", True)]  # (class, counts)
SIZES = [10, 1000]
FILTERS = [("none", None), ("50%", 0.5), ("5%", 0.05), ("5% run", "run")]
SEED = 20261217


def masks(doc_n):
    rng = np.random.default_rng(SEED)
    ids = np.arange(doc_n)
    run = (ids >= doc_n * 40 // 100) & (ids < doc_n * 45 // 100)
    return {name: None if share is None else run if share == "run" else rng.random(doc_n) < share
            for name, share in FILTERS}


def child(corpus_name, data, seconds):
    import rankvane_ext

    rankvane_ext.set_num_threads(1)
    corpus, queries = corpora.load(corpus_name, data)
    allow = masks(len(corpus))
    rows = []
    for name, counts in MODELS:
        model = getattr(rankvane_ext, name)(counts=counts)
        model.set_model(corpus)
        rankvane_ext.topk_arrays(model, queries[:3], 10)  # first-call effects out of the timing
        for n in SIZES:
            for filter_name, mask in allow.items():
                run = lambda: rankvane_ext.topk_arrays(model, queries, n, allow=mask)
                secs, (scores, indices) = measure.timed(run, min_total=seconds, max_reps=5)
                digest = hashlib.sha256(scores.tobytes() + indices.tobytes()).hexdigest()[:16]
                rows.append({"model": f"{name} {'counts' if counts else 'presence'}", "n": n,
                             "filter": filter_name, "qps": len(queries) / secs, "digest": digest})
    return {"corpus": corpus_name, "docs": len(corpus), "queries": len(queries), "rows": rows}


def key(row):
    return row["model"], row["n"], row["filter"]


def best_rows(runs):
    """Per row, the best queries/s over the rounds; the digests must agree."""
    best = {}
    for run in runs:
        if "error" in run:
            sys.exit("child failed: " + run["error"])
        for row in run["rows"]:
            kept = best.setdefault(key(row), dict(row))
            if kept["digest"] != row["digest"]:
                sys.exit(f"results differ between rounds for {key(row)}")
            kept["qps"] = max(kept["qps"], row["qps"])
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", default="imdb", choices=corpora.CORPORA)
    parser.add_argument("--data", default=None)
    parser.add_argument("--baseline", default=None, metavar="PYTHON")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0, help="time per row and round (at most 5 runs)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        measure.emit(child(args.corpus, args.data, args.seconds))
        return

    argv = [os.path.abspath(__file__), "--child", "--corpus", args.corpus, "--seconds", str(args.seconds)]
    if args.data:
        argv += ["--data", args.data]
    new_runs, old_runs = [], []
    for round_ in range(args.rounds):
        # Alternate which build goes first: the machine's bandwidth drifts.
        builds = [(new_runs, None), (old_runs, args.baseline)] if args.baseline else [(new_runs, None)]
        for runs, python in builds if round_ % 2 == 0 else reversed(builds):
            runs.append(measure.run_child(argv, python=python))
        print(f"[round {round_ + 1} of {args.rounds} done]", file=sys.stderr, flush=True)
    new = best_rows(new_runs)
    old = best_rows(old_runs) if args.baseline else {}
    print(f"{args.corpus}: {new_runs[0]['docs']} documents, {new_runs[0]['queries']} queries, one thread, "
          f"best of {args.rounds} rounds")
    print(f"{'model':16} {'n':>5} {'filter':>7} {'q/s':>9}" + (f" {'baseline':>9} {'ratio':>6}" if old else ""))
    for k, row in new.items():
        line = f"{row['model']:16} {row['n']:5} {row['filter']:>7} {row['qps']:9.0f}"
        if old:
            if old[k]["digest"] != row["digest"]:
                sys.exit(f"results differ from the baseline's for {k}")
            line += f" {old[k]['qps']:9.0f} {row['qps'] / old[k]['qps']:6.2f}"
        print(line)


if __name__ == "__main__":
    main()
