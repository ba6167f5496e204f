"""The list forms against the array forms: get_topk against topk_arrays on
one fitted model, presence (rankvane.BM25) and counts
(rankvane_ext.BM25(counts=True)), one thread, at each --n over every query of
the corpus. The corpus' token lists stay alive throughout, as in a program
that returns documents, so the collector has them to walk.

Each call is timed --repeat times, lists and arrays alternated, and the best
of each kept; "arrays/lists" is the arrays' time over the lists', the share
of the arrays' speed the lists keep.

    python bench/list_forms.py [--corpus imdb] [--n 10 1000] [--repeat 5]

Prints a table and writes bench/results/list_forms.json.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import corpora  # noqa: E402
import measure  # noqa: E402
import rankvane  # noqa: E402
import rankvane_ext  # noqa: E402


def once(call):
    started = time.perf_counter()
    result = call()
    took = time.perf_counter() - started
    del result  # freeing the lists is not part of the call
    return took


def compare(model, queries, n, repeat):
    list_s = array_s = float("inf")
    for _ in range(repeat):
        list_s = min(list_s, once(lambda: model.get_topk(queries, n)))
        array_s = min(array_s, once(lambda: rankvane_ext.topk_arrays(model, queries, n)))
    return {"n": n, "get_topk_s": list_s, "topk_arrays_s": array_s, "arrays_per_lists": array_s / list_s}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", default="imdb")
    parser.add_argument("--n", type=int, nargs="+", default=[10, 1000])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--data")
    args = parser.parse_args()

    rankvane_ext.set_num_threads(1)
    corpus, queries = corpora.load(args.corpus, args.data)[:2]
    rows = []
    for weighting, make in (("presence", rankvane.BM25), ("counts", lambda: rankvane_ext.BM25(counts=True))):
        model = make()
        model.set_model(corpus)
        model.get_topk(queries[:5], 10)  # first-call effects out of the timings
        for n in args.n:
            rows.append({"weighting": weighting, **compare(model, queries, n, args.repeat)})
        del model
    print(measure.machine_line())
    print(measure.table(["weighting", "n", "get_topk s", "topk_arrays s", "arrays/lists"],
                        [[r["weighting"], r["n"], r["get_topk_s"], r["topk_arrays_s"], r["arrays_per_lists"]]
                         for r in rows]))
    measure.write_json("list_forms.json", {"corpus": args.corpus, "queries": len(queries), "repeat": args.repeat,
                                      "machine": measure.machine(), "module": measure.module_stamp(), "rows": rows})


if __name__ == "__main__":
    main()
