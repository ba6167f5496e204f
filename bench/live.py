"""Adding and deleting 1% of a corpus against a refit, and query throughput
after the updates against a fresh fit (rankvane_ext classes, token input).

An update edits the statistics and postings the model keeps and weighs every
posting again, so it costs a few passes over the postings; the table says
where the time goes:
  fit          set_model on the whole corpus (counting included)
  add 1%       add_documents of the last 1% to a model of the other 99%
  delete 1%    delete_documents of 1% of the documents, spread out
  count only   rankvane's counting of the corpus alone (init), the part an
               update does not repeat
Every time is the best of --repeat runs; queries are top-10 over the
corpus's query set, after both updates, against a fresh fit of the same
documents (results checked equal).

    python bench/live.py [--corpus imdb] [--models BM25,BM25T] [--repeat 3] [--counts] [--shards N]

With --shards N, rankvane_dask.ShardedModel instead, over N shards on a
LocalCluster of 2 in-process workers (one thread each, on 127.0.0.1): one
fit, then --repeat rounds of adding 1% and deleting those documents again,
each timed (best of the rounds). Run it with PYTHONPATH pointing at another
tree's rankvane_dask to compare two versions of the sharding layer.
"""

import argparse
import gc
import random
import time

import rankvane_ext

import corpora


def best_of(repeat, setup, run):
    best = float("inf")
    for _ in range(repeat):
        state = setup()
        start = time.perf_counter()
        run(state)
        best = min(best, time.perf_counter() - start)
    return best


COUNTS = False


def new_model(name):
    return getattr(rankvane_ext, name)(counts=True) if COUNTS else getattr(rankvane_ext, name)()


def fitted(name, docs):
    model = new_model(name)
    model.set_model(docs)
    return model


class Fields:
    """BM25F's documents: the first 8 tokens of each and the rest, as two
    fields (one list per field), sliced like a list of documents."""

    def __init__(self, fields):
        self.fields = fields

    @classmethod
    def of(cls, docs):
        return cls([[doc[:8] for doc in docs], [doc[8:] for doc in docs]])

    def __len__(self):
        return len(self.fields[0])

    def __getitem__(self, part):
        return Fields([field[part] for field in self.fields])

    def kept(self, gone):
        return Fields([[doc for i, doc in enumerate(field) if i not in gone] for field in self.fields])


def corpus_of(obj):
    return obj.fields if isinstance(obj, Fields) else obj


def measure(name, docs, queries, repeat):
    if name == "BM25F":
        docs = Fields.of(docs)
    cut = len(docs) - len(docs) // 100
    gone = sorted(random.Random(7).sample(range(len(docs)), len(docs) // 100))
    row = {"model": name, "docs": len(docs)}
    row["fit_s"] = best_of(repeat, lambda: new_model(name), lambda m: m.set_model(corpus_of(docs)))
    if name == "BM25F":
        # Its counting has no call of its own.
        row["count_s"] = float("nan")
    else:
        row["count_s"] = best_of(repeat, lambda: new_model(name), lambda m: m.init(docs))
    row["add_s"] = best_of(repeat, lambda: fitted(name, corpus_of(docs[:cut])),
                           lambda m: m.add_documents(corpus_of(docs[cut:])))
    row["delete_s"] = best_of(repeat, lambda: fitted(name, corpus_of(docs)), lambda m: m.delete_documents(gone))
    updated = fitted(name, corpus_of(docs[:cut]))
    updated.add_documents(corpus_of(docs[cut:]))
    updated.delete_documents(gone)
    kept = set(gone)
    if isinstance(docs, Fields):
        fresh = fitted(name, docs.kept(kept).fields)
    else:
        fresh = fitted(name, [doc for i, doc in enumerate(docs) if i not in kept])
    assert updated.get_topk(queries, 10) == fresh.get_topk(queries, 10)
    row["query_updated_s"] = best_of(repeat, lambda: updated, lambda m: m.get_topk(queries, 10))
    row["query_fresh_s"] = best_of(repeat, lambda: fresh, lambda m: m.get_topk(queries, 10))
    return row


def measure_sharded(name, docs, repeat, shards):
    import distributed
    import rankvane_dask

    loopback = dict(host="127.0.0.1", protocol="tcp://", dashboard_address="127.0.0.1:0")
    size = -(-len(docs) // shards)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, **loopback) as cluster, \
            distributed.Client(cluster) as client:
        start = time.perf_counter()
        model = rankvane_dask.ShardedModel(name, client=client, counts=COUNTS).fit(
            [docs[i:i + size] for i in range(0, len(docs), size)])
        row = {"model": name, "docs": len(docs), "fit_s": time.perf_counter() - start,
               "add_s": float("inf"), "delete_s": float("inf")}
        added = random.Random(7).sample(docs, len(docs) // 100)
        for _ in range(repeat):
            start = time.perf_counter()
            new = model.add_documents(added)
            row["add_s"] = min(row["add_s"], time.perf_counter() - start)
            start = time.perf_counter()
            model.delete_documents(list(new))
            row["delete_s"] = min(row["delete_s"], time.perf_counter() - start)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", default="imdb", choices=corpora.CORPORA)
    parser.add_argument("--models", default="BM25,BM25T")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--counts", action="store_true", help="weigh counts (counts=True) instead of presence")
    parser.add_argument("--shards", type=int, help="a ShardedModel over this many shards instead")
    args = parser.parse_args()
    global COUNTS
    COUNTS = args.counts
    docs, queries = corpora.load(args.corpus)
    # The corpus is tens of millions of Python objects: left to the cyclic
    # collector, a full collection that the bench's own allocations trigger
    # lands inside whichever call is being timed, which is not the library's
    # cost.
    gc.freeze()
    print(f"{args.corpus}: {len(docs)} documents, {len(queries)} queries")
    if args.shards:
        import rankvane_dask

        print(f"rankvane_dask from {rankvane_dask.__file__}, {args.shards} shards")
        print(f"{'model':8} {'fit s':>8} {'add 1% s':>9} {'del 1% s':>9}")
        for name in args.models.split(","):
            row = measure_sharded(name, docs, args.repeat, args.shards)
            print(f"{name:8} {row['fit_s']:8.3f} {row['add_s']:9.3f} {row['delete_s']:9.3f}")
        return
    print(f"{'model':8} {'fit s':>8} {'count s':>8} {'add 1% s':>9} {'del 1% s':>9} {'add/fit':>8} {'del/fit':>8}"
          f" {'query upd/fresh':>16}")
    for name in args.models.split(","):
        row = measure(name, docs, queries, args.repeat)
        print(f"{name:8} {row['fit_s']:8.3f} {row['count_s']:8.3f} {row['add_s']:9.3f} {row['delete_s']:9.3f}"
              f" {row['add_s'] / row['fit_s']:8.3f} {row['delete_s'] / row['fit_s']:8.3f}"
              f" {row['query_updated_s'] / row['query_fresh_s']:16.3f}")


if __name__ == "__main__":
    main()
