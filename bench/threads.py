"""Query throughput of one BM25 model shared by two Python threads.

Debian corpus, its 2,000 title queries (fixed seed): one thread runs
get_topk(queries, 100) on the whole batch, versus two threads each running it
on one half at the same time. Each configuration runs --repeat times, the two
interleaved; the figures are medians.

Where the time of each thread goes, from the kernel's accounting
(/proc/thread-self/schedstat, Linux): running on a CPU, runnable but waiting
for a CPU (other processes on the machine), and blocked (waiting for the
interpreter lock or the model lock). Blocked time is what the threads make each
other wait; waiting for a CPU is what the rest of the machine takes.

    python bench/threads.py [--repeat 5] [--n 100]
"""

import argparse
import json
import os
import statistics
import threading
import time

import rankvane

import corpora


def schedstat():
    """(seconds on a CPU, seconds runnable but waiting) of the calling thread."""
    try:
        with open("/proc/thread-self/schedstat") as fh:
            run_ns, wait_ns, _ = fh.read().split()
        return int(run_ns) / 1e9, int(wait_ns) / 1e9
    except OSError:
        return float("nan"), float("nan")


def run_threads(model, batches, n):
    """get_topk on each batch, each in its own thread, all released at once.
    Returns the wall time from the first start to the last end, each thread's
    (wall, running, waiting for a CPU, blocked) seconds, and the results."""
    gate = threading.Barrier(len(batches) + 1)
    results = [None] * len(batches)
    spans = [None] * len(batches)
    times = [None] * len(batches)

    def work(i):
        gate.wait()
        run0, wait0 = schedstat()
        start = time.perf_counter()
        results[i] = model.get_topk(batches[i], n)
        end = time.perf_counter()
        run1, wait1 = schedstat()
        spans[i] = (start, end)
        wall, running, waiting = end - start, run1 - run0, wait1 - wait0
        times[i] = (wall, running, waiting, max(0.0, wall - running - waiting))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(batches))]
    for thread in threads:
        thread.start()
    gate.wait()
    for thread in threads:
        thread.join()
    wall = max(end for _, end in spans) - min(start for start, _ in spans)
    return wall, times, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--n", type=int, default=100)
    parser.add_argument("--data", default=None)
    args = parser.parse_args()

    docs, queries = corpora.debian(args.data)
    model = rankvane.BM25()
    start = time.perf_counter()
    model.set_model(docs)
    print(f"BM25 on {len(docs)} Debian descriptions, fitted in {time.perf_counter() - start:.1f} s; "
          f"{len(queries)} title queries, top {args.n}; {os.cpu_count()} CPUs")
    half = len(queries) // 2
    configurations = {"one_thread": [queries], "two_threads": [queries[:half], queries[half:]]}

    walls = {name: [] for name in configurations}
    thread_times = {name: [] for name in configurations}
    # Per round, the longest a thread of the configuration ran or was blocked:
    # its wall time had no other process wanted the CPUs.
    own_times = {name: [] for name in configurations}
    model.get_topk(queries, args.n)  # warm the scratch pool and the caches
    whole = None
    for r in range(args.repeat):
        for name, batches in configurations.items():
            wall, times, results = run_threads(model, batches, args.n)
            walls[name].append(wall)
            thread_times[name].extend(times)
            own_times[name].append(max(running + blocked for _, running, _, blocked in times))
            if len(results) == 1:
                whole = results[0]
            else:
                # The split batch must answer exactly what the whole batch does.
                assert (results[0][0] + results[1][0], results[0][1] + results[1][1]) == whole, \
                    "two threads changed the results"
        print(f"round {r + 1}: one thread {walls['one_thread'][-1]:.3f} s, "
              f"two threads {walls['two_threads'][-1]:.3f} s; load average {os.getloadavg()[0]:.1f}")

    figures = {}
    for name in configurations:
        median = statistics.median(walls[name])
        split = [statistics.median(t[k] for t in thread_times[name]) for k in range(4)]
        figures[name] = {"wall_s": walls[name], "median_s": median, "queries_per_s": len(queries) / median,
                         "per_thread_median_s": dict(zip(("wall", "running", "waiting_for_cpu", "blocked"), split))}
        print(f"{name.replace('_', ' ') + ':':13} {len(queries) / median:8.1f} queries/s (median {median:.3f} s); "
              f"per thread: running {split[1]:.3f} s, waiting for a CPU {split[2]:.3f} s, "
              f"blocked {split[3]:.3f} s of {split[0]:.3f} s")
    ratio = figures["two_threads"]["queries_per_s"] / figures["one_thread"]["queries_per_s"]
    print(f"ratio: {ratio:.2f}x")
    own = {name: statistics.median(own_times[name]) for name in configurations}
    own_ratio = own["one_thread"] / own["two_threads"]
    print(f"without waiting for a CPU (running + blocked, longest thread): one thread {own['one_thread']:.3f} s, "
          f"two threads {own['two_threads']:.3f} s: {own_ratio:.2f}x")

    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results", "threads.json")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as fh:
        json.dump({"corpus": "debian", "docs": len(docs), "queries": len(queries), "n": args.n, "model": "BM25",
                   "cpus": os.cpu_count(), "repeat": args.repeat, **figures, "ratio": ratio,
                   "load_average_1min": os.getloadavg()[0],
                   "without_waiting_for_cpu_s": own, "without_waiting_for_cpu_ratio": own_ratio}, fh, indent=1)
        fh.write("\n")
    print(f"saved {out}")


if __name__ == "__main__":
    main()
