"""A fit's time under this build against another environment's, paired.

Each run starts one process per build, alternating which goes first; each
process reads the corpus' tokens from a cache file, then times `init` and
the whole `set_model` of a fresh model, best of FITS each, on one thread.
A pair is the two processes of one run; the figure quoted is the median of
the pairs' ratios (this build's time over the baseline's), since the machine's
speed drifts between runs more than within one. Times are the process's CPU
time: on a shared virtual machine the wall clock also counts the time other
guests hold the core.

    python bench/fit_time.py --baseline /path/to/other/python imdb --runs 5

--counts fits rankvane_ext.BM25(counts=True) instead of rankvane.BM25(); a
baseline without rankvane_ext, or without counts, cannot run that.
"""

import argparse
import json
import os
import pickle
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import corpora  # noqa: E402
from measure import SINGLE_THREAD_ENV  # noqa: E402

CHILD = r"""
import gc, json, pickle, sys, time
import rankvane
path, fits, counts, model_name = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", sys.argv[4]
with open(path, "rb") as fh:
    corpus = pickle.load(fh)
if counts:
    import rankvane_ext
    make = lambda: getattr(rankvane_ext, model_name)(counts=True)
else:
    make = lambda: getattr(rankvane, model_name)()
def best(run):
    times = []
    for _ in range(fits):
        model = make()
        gc.collect()
        start = time.process_time()
        run(model)
        times.append(time.process_time() - start)
        del model
    return min(times)
init = best(lambda m: m.init(corpus))
fit = best(lambda m: m.set_model(corpus))
print(json.dumps({"init": init, "set_model": fit}))
"""


def run_child(python, path, fits, counts, model):
    env = dict(os.environ, **SINGLE_THREAD_ENV)
    out = subprocess.run([python, "-c", CHILD, path, str(fits), "1" if counts else "0", model],
                         check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus", nargs="?", default="imdb", choices=corpora.CORPORA)
    parser.add_argument("--baseline", required=True, metavar="PYTHON")
    parser.add_argument("--python", default=sys.executable, help="this build's interpreter")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--fits", type=int, default=3)
    parser.add_argument("--model", default="BM25")
    parser.add_argument("--counts", action="store_true")
    parser.add_argument("--data", default=None)
    args = parser.parse_args()

    corpus, _ = corpora.load(args.corpus, args.data)
    with tempfile.NamedTemporaryFile(suffix=".pickle", delete=False) as fh:
        pickle.dump(corpus, fh, protocol=pickle.HIGHEST_PROTOCOL)
        path = fh.name
    del corpus
    ratios = {"init": [], "set_model": []}
    try:
        for run in range(args.runs):
            builds = [("new", args.python), ("old", args.baseline)]
            if run % 2:
                builds.reverse()
            times = {name: run_child(python, path, args.fits, args.counts, args.model) for name, python in builds}
            for phase in ratios:
                ratios[phase].append(times["new"][phase] / times["old"][phase])
            print("run %d: init %.3f / %.3f s, set_model %.3f / %.3f s (new / old)" % (
                run + 1, times["new"]["init"], times["old"]["init"],
                times["new"]["set_model"], times["old"]["set_model"]), flush=True)
    finally:
        os.unlink(path)
    for phase, values in ratios.items():
        print("%s new / old: median %.3f, range %.3f to %.3f" % (
            phase, statistics.median(values), min(values), max(values)))


if __name__ == "__main__":
    main()
