"""Updates of packed against unpacked postings, in one process on one thread.

The packing switch lives in the core only, so this script writes a corpus'
tokens to /tmp and runs a small C++ program (packed_updates.cpp) linked to
the core library of a CMake build tree. Per round and per store (packed and
unpacked alternated) it times a fit of BM25 (counting included),
adding the last 1% of the documents to a fit of the other 99%, and deleting
1% of them, spread out (random.Random(7).sample, as bench/live.py deletes),
from a fit of all; each time is the best of ROUNDS, and each update is
printed as a ratio to its own store's fit. Runs are repeated in fresh
processes; each line printed is one run.

    cmake -S . -B build/core -DCMAKE_BUILD_TYPE=Release -DRANKVANE_PYTHON=OFF \
        -DRANKVANE_CORE_TESTS=ON && cmake --build build/core -j2
    python bench/packed_updates.py --build build/core imdb --runs 3

--only packed runs the packed store alone, for `perf record`; --weighting
presence times BM25 by presence instead of with counts.
"""

import os
import random
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import corpora  # noqa: E402
from packed_queries import best_of_runs, bench_arguments, compile_program, write_lines  # noqa: E402


def main():
    args = bench_arguments(__doc__.splitlines()[0], rounds=3, share=False)

    with tempfile.TemporaryDirectory(prefix="rankvane-packed-updates-") as tmp:
        where = args.keep or tmp
        os.makedirs(where, exist_ok=True)
        docs_path = os.path.join(where, "docs.txt")
        gone_path = os.path.join(where, "gone.txt")
        program = os.path.join(where, "packed_updates")
        corpus, _ = corpora.load(args.corpus, args.data)
        write_lines(docs_path, corpus)
        gone = sorted(random.Random(7).sample(range(len(corpus)), len(corpus) // 100))
        with open(gone_path, "w") as out:
            out.write("\n".join(map(str, gone)) + "\n")
        del corpus
        compile_program(args.build, program, os.path.join(HERE, "packed_updates.cpp"))
        argv = [program, docs_path, gone_path, str(args.rounds), args.weighting]
        if args.only:
            argv.append(args.only)
        best = best_of_runs(argv, args.runs, ("fit_s", "add_s", "delete_s"), min)
        for store in ("unpacked", "packed"):
            if (store, "fit_s") not in best:
                continue
            fit = best[(store, "fit_s")]
            print("%-8s fit %.3f s, add 1%% %.4f s (%.2f%% of a fit), delete 1%% %.4f s (%.2f%% of a fit)" % (
                store, fit, best[(store, "add_s")], 100 * best[(store, "add_s")] / fit,
                best[(store, "delete_s")], 100 * best[(store, "delete_s")] / fit))
        if not args.only:
            for key in ("add_s", "delete_s"):
                print("%s: packed/unpacked %.3f" % (key, best[("packed", key)] / best[("unpacked", key)]))


if __name__ == "__main__":
    main()
