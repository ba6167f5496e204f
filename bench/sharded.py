"""rankvane_dask on one machine: the 1,000,000-document synthetic corpus fitted
as 2 shards on a LocalCluster of 2 worker processes (one thread each), and as
one BM25 model in one process. Reports fit time, top-10 and top-1000
throughput over the corpus's 1,000 queries, peak memory per worker, and the
bytes each query batch sends back; checks that both rank identically.

Each worker builds its own shard from the generator's seed, so the corpus
never crosses the network, and resets its memory high-water mark before the
fit: the peak is the shard's, not the generator's. Each side runs in its own
child process.

    python bench/sharded.py [--docs 1000000]

Prints a table and writes bench/results/sharded.json.
"""

import argparse
import os
import pickle
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corpora  # noqa: E402
import measure  # noqa: E402

WORKERS = 2
LOOPBACK = dict(host="127.0.0.1", protocol="tcp://", dashboard_address="127.0.0.1:0")


def synthetic_slice(n_docs, start, stop, mean_len=50, jitter=25, vocab_size=400_000, exponent=1.1,
                    seed=corpora.SEED):
    """Documents start..stop of corpora.synthetic(n_docs): the same draws, in
    the same order, but only the slice is made into token lists."""
    rng = np.random.default_rng(seed)
    cdf = np.cumsum(corpora.zipf_probabilities(vocab_size, exponent))
    lengths = rng.integers(mean_len - jitter, mean_len + jitter + 1, size=n_docs)
    bounds = np.concatenate(([0], np.cumsum(lengths)))
    ids = np.searchsorted(cdf, rng.random(int(bounds[-1])), side="right")
    ids = ids[bounds[start]:bounds[stop]]
    np.minimum(ids, vocab_size - 1, out=ids)
    vocab = np.array(["t%d" % i for i in range(vocab_size)], dtype=object)
    tokens = vocab[ids]
    del ids
    b = (bounds[start:stop + 1] - bounds[start]).tolist()
    return [tokens[b[i]:b[i + 1]].tolist() for i in range(stop - start)]


def synthetic_queries(n_docs, n_queries=1000, mean_len=50, jitter=25, vocab_size=400_000, exponent=1.1,
                      seed=corpora.SEED):
    """The queries of corpora.synthetic(n_docs): drawn after the corpus, from the same stream."""
    rng = np.random.default_rng(seed)
    cdf = np.cumsum(corpora.zipf_probabilities(vocab_size, exponent))
    lengths = rng.integers(mean_len - jitter, mean_len + jitter + 1, size=n_docs)
    rng.random(int(lengths.sum()))
    q_lengths = rng.integers(2, 7, size=n_queries)
    q_ids = np.searchsorted(cdf, rng.random(int(q_lengths.sum())), side="right")
    np.minimum(q_ids, vocab_size - 1, out=q_ids)
    tokens = ["t%d" % i for i in q_ids.tolist()]
    bounds = np.concatenate(([0], np.cumsum(q_lengths))).tolist()
    return [tokens[bounds[i]:bounds[i + 1]] for i in range(n_queries)]


def worker_part(n_docs, part, parts):
    start, stop = n_docs * part // parts, n_docs * (part + 1) // parts
    docs = synthetic_slice(n_docs, start, stop)
    measure.reset_peak()
    return docs


def worker_memory():
    return {"rss": measure.rss(), "peak": measure.hwm()}


def throughput(search, queries, n):
    start = time.perf_counter()
    result = search(queries, n)
    return len(queries) / (time.perf_counter() - start), result


def run_sharded(n_docs, queries):
    import dask
    import dask.bag
    import distributed

    import rankvane_dask

    # The workers import this script's helpers (corpora, measure).
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(os.path.abspath(__file__)),
                                                             os.environ.get("PYTHONPATH")]))
    with distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, memory_limit=0,
                                  **LOOPBACK) as cluster, distributed.Client(cluster) as client:
        parts = [dask.delayed(worker_part)(n_docs, part, WORKERS) for part in range(WORKERS)]
        bag = dask.bag.from_delayed(parts).persist()
        distributed.wait(bag)
        start = time.perf_counter()
        model = rankvane_dask.ShardedModel("BM25", client=client).fit(bag)
        fit_seconds = time.perf_counter() - start
        del bag
        after_fit = client.run(worker_memory)
        shard_bytes = model.memory_usage()
        top10_qps, top10 = throughput(model.topk_arrays, queries, 10)
        top1000_qps, top1000 = throughput(model.topk_arrays, queries, 1000)
        peak = client.run(worker_memory)
        # What one batch sends back: per shard its best n (a float64 and an
        # int64 per query and rank), pickled as Dask sends it.
        batch_bytes = {n: WORKERS * len(pickle.dumps((np.zeros((len(queries), n)),
                                                      np.zeros((len(queries), n), dtype=np.int64))))
                       for n in (10, 1000)}
        query_bytes = len(pickle.dumps(queries))
        return {
            "fit_seconds": fit_seconds,
            "top10_qps": top10_qps,
            "top1000_qps": top1000_qps,
            "worker_rss_after_fit_mib": [measure.mib(m["rss"]) for m in after_fit.values()],
            "worker_peak_mib": [measure.mib(m["peak"]) for m in peak.values()],
            "shard_docs": model.shard_doc_counts,
            "shard_memory_usage_mib": [measure.mib(size) for size in shard_bytes],
            "reply_bytes_per_batch": batch_bytes,
            "query_bytes_per_batch_per_shard": query_bytes,
            "top10_indices_digest": int(np.bitwise_xor.reduce(top10[1].ravel() * 2654435761 % 2**61)),
            "top1000_indices_digest": int(np.bitwise_xor.reduce(top1000[1].ravel() * 2654435761 % 2**61)),
        }


def run_single(n_docs, queries):
    import rankvane
    import rankvane_ext

    docs = synthetic_slice(n_docs, 0, n_docs)
    measure.reset_peak()
    model = rankvane.BM25()
    start = time.perf_counter()
    model.set_model(docs)
    fit_seconds = time.perf_counter() - start
    del docs
    rss_after_fit = measure.rss()
    top10_qps, top10 = throughput(lambda q, n: rankvane_ext.topk_arrays(model, q, n), queries, 10)
    top1000_qps, top1000 = throughput(lambda q, n: rankvane_ext.topk_arrays(model, q, n), queries, 1000)
    return {
        "fit_seconds": fit_seconds,
        "top10_qps": top10_qps,
        "top1000_qps": top1000_qps,
        "rss_after_fit_mib": measure.mib(rss_after_fit),
        "peak_mib": measure.mib(measure.hwm()),
        "memory_usage_mib": measure.mib(rankvane_ext.memory_usage(model)),
        "top10_indices_digest": int(np.bitwise_xor.reduce(top10[1].ravel() * 2654435761 % 2**61)),
        "top1000_indices_digest": int(np.bitwise_xor.reduce(top1000[1].ravel() * 2654435761 % 2**61)),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--run", choices=["single", "sharded"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        queries = synthetic_queries(args.docs)
        measure.emit((run_single if args.run == "single" else run_sharded)(args.docs, queries))
        return
    script = os.path.abspath(__file__)
    results = {"machine": measure.machine(), "docs": args.docs}
    for side in ("single", "sharded"):
        print(f"running {side} ...", flush=True)
        results[side] = measure.run_child([script, "--docs", str(args.docs), "--run", side], timeout=3000)
    single, sharded = results["single"], results["sharded"]
    if "error" in single or "error" in sharded:
        print(results)
        sys.exit(1)
    results["identical_rankings"] = all(single[k] == sharded[k] for k in ("top10_indices_digest", "top1000_indices_digest"))
    print(measure.table(
        ["", "fit s", "top-10 q/s", "top-1000 q/s", "peak MiB (per worker)"],
        [["one process", single["fit_seconds"], single["top10_qps"], single["top1000_qps"], single["peak_mib"]],
         [f"{WORKERS} workers", sharded["fit_seconds"], sharded["top10_qps"], sharded["top1000_qps"],
          " / ".join(f"{m:.0f}" for m in sharded["worker_peak_mib"])]]))
    print("identical rankings:", results["identical_rankings"])
    print("reply bytes per 1,000-query batch:", sharded["reply_bytes_per_batch"],
          "; queries sent per shard:", sharded["query_bytes_per_batch_per_shard"])
    print("written", measure.write_json("sharded.json", results))


if __name__ == "__main__":
    main()
