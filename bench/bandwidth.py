"""What this machine's memory allows, as a yardstick for per-posting costs.

Prints, on one core:
  - sequential read and copy bandwidth over arrays far larger than the caches;
  - the cost per element of a gather (random reads) and of a scatter-add
    (random read-modify-write, as a score accumulator does) into arrays of
    doubles of several sizes: from one that fits the L2 cache to one that
    only fits main memory.

A posting of an exhaustive query costs at least one such random
read-modify-write into an accumulator of N doubles, plus its share of a
sequential read of the postings.

Run:  python bench/bandwidth.py [--output bench/results/bandwidth.json]
"""

import argparse
import json
import os
import time

import numba
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - started)
    return best


def sequential(gib=1.0):
    values = np.ones(int(gib * 2**30) // 8)
    read_s = best_of(lambda: values.sum())
    target = np.empty_like(values)
    copy_s = best_of(lambda: np.copyto(target, values))
    nbytes = values.nbytes
    return {"array_gib": gib,
            "read_gb_s": nbytes / read_s / 1e9,
            "copy_gb_s": 2 * nbytes / copy_s / 1e9}


@numba.njit(cache=False)
def gather(table, index):
    total = 0.0
    for i in range(index.shape[0]):
        total += table[index[i]]
    return total


@numba.njit(cache=False)
def scatter_add(table, index, weights):
    for i in range(index.shape[0]):
        table[index[i]] += weights[i]


def random_access(doc_counts, accesses=4_000_000, seed=7):
    """Random indices, each run of a thousand sorted (as a term's postings
    are): the loops are compiled, so the figures are the memory's."""
    rng = np.random.default_rng(seed)
    rows = []
    for docs in doc_counts:
        table = np.ones(docs)
        index = np.sort(rng.integers(0, docs, accesses).reshape(-1, 1000), axis=1).ravel()
        weights = np.ones(accesses)
        gather(table, index[:10])
        scatter_add(table, index[:10], weights[:10])
        gather_s = best_of(lambda: gather(table, index))
        scatter_s = best_of(lambda: scatter_add(table, index, weights))
        rows.append({"docs": docs, "mib": table.nbytes / 2**20,
                     "gather_ns": 1e9 * gather_s / accesses,
                     "scatter_add_ns": 1e9 * scatter_s / accesses})
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join(HERE, "results", "bandwidth.json"))
    args = parser.parse_args()
    result = {"sequential": sequential(),
              "random": random_access([50_000, 64_000, 1_000_000, 16_000_000])}
    seq = result["sequential"]
    print("sequential over %.0f GiB: read %.1f GB/s, copy %.1f GB/s"
          % (seq["array_gib"], seq["read_gb_s"], seq["copy_gb_s"]))
    for row in result["random"]:
        print("%10d doubles (%7.1f MiB): gather %.2f ns, scatter-add %.2f ns per element (sorted indices)"
              % (row["docs"], row["mib"], row["gather_ns"], row["scatter_add_ns"]))
    with open(args.output, "w") as fh:
        json.dump(result, fh, indent=1)
    print("wrote", args.output)


if __name__ == "__main__":
    main()
