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

Each process also times `set_tf(1.5, 0.75)` on one fitted BM25 model (best
of 5 x FITS calls; other models skip it), and measures its first fit's peak
memory, before any other fit: the rise of the resident set's high-water mark
(reset just before) during `set_model`, beside the model's
`rankvane_ext.memory_usage`. These are printed per build, as medians over
the runs.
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
sys.path.insert(0, sys.argv[5])
import measure
import rankvane_ext
with open(path, "rb") as fh:
    corpus = pickle.load(fh)
if counts:
    make = lambda: getattr(rankvane_ext, model_name)(counts=True)
else:
    make = lambda: getattr(rankvane, model_name)()
def best(run, model=None, calls=fits):
    times = []
    for _ in range(calls):
        on = make() if model is None else model
        gc.collect()
        start = time.process_time()
        run(on)
        times.append(time.process_time() - start)
        del on
    return min(times)
# The peak first: memory that earlier fits freed would hide some of it.
model = make()
gc.collect()
before = measure.rss()
measure.reset_peak()
model.set_model(corpus)
peak = measure.mib(measure.hwm() - before)
held = measure.mib(rankvane_ext.memory_usage(model))
init = best(lambda m: m.init(corpus))
fit = best(lambda m: m.set_model(corpus))
set_tf = best(lambda m: m.set_tf(1.5, 0.75), model, 5 * fits) if model_name == "BM25" and not counts else None
print(json.dumps({"init": init, "set_model": fit, "set_tf": set_tf, "fit_peak_mib": peak, "model_mib": held}))
"""


def run_child(python, path, fits, counts, model):
    env = dict(os.environ, **SINGLE_THREAD_ENV)
    out = subprocess.run([python, "-c", CHILD, path, str(fits), "1" if counts else "0", model, HERE],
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
    ratios = {"init": [], "set_model": [], "set_tf": []}
    memory = {(build, key): [] for build in ("new", "old") for key in ("fit_peak_mib", "model_mib")}
    try:
        for run in range(args.runs):
            builds = [("new", args.python), ("old", args.baseline)]
            if run % 2:
                builds.reverse()
            times = {name: run_child(python, path, args.fits, args.counts, args.model) for name, python in builds}
            for phase in ratios:
                if times["new"][phase] is not None:
                    ratios[phase].append(times["new"][phase] / times["old"][phase])
            for build, key in memory:
                memory[(build, key)].append(times[build][key])
            print("run %d: init %.3f / %.3f s, set_model %.3f / %.3f s (new / old)" % (
                run + 1, times["new"]["init"], times["old"]["init"],
                times["new"]["set_model"], times["old"]["set_model"]), flush=True)
    finally:
        os.unlink(path)
    for phase, values in ratios.items():
        if not values:
            continue
        print("%s new / old: median %.3f, range %.3f to %.3f" % (
            phase, statistics.median(values), min(values), max(values)))

    for build in ("new", "old"):
        print("%s: a fit's peak rise %.1f MiB for a model of %.1f MiB (medians)" % (
            build, statistics.median(memory[(build, "fit_peak_mib")]), statistics.median(memory[(build, "model_mib")])))


if __name__ == "__main__":
    main()
