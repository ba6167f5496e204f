"""Packed against unpacked postings, in one process on one thread.

The packing switch lives in the core only, so this script writes a corpus'
tokens to /tmp and runs a small C++ program (packed_queries.cpp) linked to
the core library of a CMake build tree, which fits BM25 with counts (or by
presence, --weighting presence) twice
(packed and unpacked), checks that both rank alike bit for bit and times
top-10 and top-1000 over every query, the two stores alternated, best of
ROUNDS. Runs are repeated in fresh processes; each line printed is one run.

    cmake -S . -B build/core -DCMAKE_BUILD_TYPE=Release -DRANKVANE_PYTHON=OFF \
        -DRANKVANE_CORE_TESTS=ON && cmake --build build/core -j2
    python bench/packed_queries.py --build build/core imdb --runs 3

--only packed runs the packed store alone, for `perf record`. --share N
sets the packed store's kept share (lists of at least one document in N kept
unpacked; 0: none), else the model's default.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import corpora  # noqa: E402


def write_lines(path, token_lists):
    with open(path, "w", encoding="utf-8") as out:
        for tokens in token_lists:
            # The program splits on spaces: a token holding one is split too,
            # the same way for both stores.
            out.write(" ".join(t.replace("\n", " ") for t in tokens))
            out.write("\n")


def compile_program(build, out_path, source=os.path.join(HERE, "packed_queries.cpp")):
    build = os.path.abspath(build)
    lib_dir = os.path.join(build, "src")
    cmd = ["g++", "-std=c++17", "-O2", "-ffp-contract=off", "-fno-fast-math", "-g",
           "-I", os.path.join(ROOT, "src"), source,
           "-L", lib_dir, "-Wl,-rpath," + lib_dir, "-lrankvane_core", "-pthread",
           "-o", out_path]
    subprocess.run(cmd, check=True)


def bench_arguments(description, rounds, share=True):
    """The arguments of both packed benches: corpus, build tree, runs; the
    kept share where the bench can set it (queries only)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("corpus", nargs="?", default="imdb")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "core"))
    parser.add_argument("--data", default=None)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=rounds)
    parser.add_argument("--only", choices=("packed", "unpacked"))
    parser.add_argument("--weighting", choices=("counts", "presence"), default="counts",
                        help="BM25 with counts, or by presence")
    parser.add_argument("--keep", help="directory to keep the tokens and program in")
    if share:
        parser.add_argument("--share", type=int, help="the packed store's kept share (0: none kept)")
    return parser.parse_args()


def best_of_runs(argv, runs, keys, better):
    """Runs the program `runs` times, printing each run's row, and keeps the
    `better` of each store's value per key."""
    best = {}
    for _ in range(runs):
        row = json.loads(subprocess.run(argv, check=True, capture_output=True, text=True).stdout)
        print(json.dumps(row), flush=True)
        for store in ("unpacked", "packed"):
            if store not in row:
                continue
            for key in keys:
                best[(store, key)] = better(best[(store, key)], row[store][key]) if (store, key) in best \
                    else row[store][key]
    return best


def main():
    args = bench_arguments(__doc__.splitlines()[0], rounds=10)

    with tempfile.TemporaryDirectory(prefix="rankvane-packed-") as tmp:
        where = args.keep or tmp
        os.makedirs(where, exist_ok=True)
        docs_path = os.path.join(where, "docs.txt")
        queries_path = os.path.join(where, "queries.txt")
        program = os.path.join(where, "packed_queries")
        corpus, queries = corpora.load(args.corpus, args.data)
        write_lines(docs_path, corpus)
        write_lines(queries_path, queries)
        del corpus
        compile_program(args.build, program)
        argv = [program, docs_path, queries_path, str(args.rounds), args.weighting]
        if args.only or args.share is not None:
            argv.append(args.only or "both")
        if args.share is not None:
            argv.append(str(args.share))
        best = best_of_runs(argv, args.runs, ("top10_qps", "top1000_qps"), max)
        if not args.only:
            for key in ("top10_qps", "top1000_qps"):
                print("%s: unpacked %.0f, packed %.0f q/s, packed/unpacked %.3f" % (
                    key, best[("unpacked", key)], best[("packed", key)],
                    best[("packed", key)] / best[("unpacked", key)]))


if __name__ == "__main__":
    main()
