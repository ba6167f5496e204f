"""What runs on the workers: each task takes and returns shards, so that Dask
can rebuild a lost shard from its lineage (a refit or a reload). A task never
changes a shard it is given, only copies: an update that fails part-way
leaves every shard as it was, and queries that run meanwhile read shards
that do not move under them."""

import os
import tempfile

import numpy as np
import rankvane
import rankvane_ext


class Shard:
    """One shard's model on a worker. Dask moves a shard between workers by
    pickling it: a mapped shard travels as its file's path, a fitted one as
    the bytes of its index file."""

    __slots__ = ("model", "doc_n", "path")

    def __init__(self, model, path=None):
        self.model = model
        self.doc_n = model.doc_n
        self.path = path

    def __reduce__(self):
        if self.path is not None:
            return (open_shard, (self.path,))
        with tempfile.TemporaryDirectory(prefix="rankvane-shard-") as directory:
            filepath = os.path.join(directory, "shard.rvx")
            rankvane_ext.save_index(self.model, filepath)
            with open(filepath, "rb") as file:
                return (_shard_from_bytes, (file.read(),))


def _own_copy(shard):
    """A model equal to the shard's, held by no one else. A mapped shard maps
    its file again, since updates never write through a mapping."""
    if shard.path is not None:
        return rankvane_ext.load_index(shard.path, mmap=True)
    with tempfile.TemporaryDirectory(prefix="rankvane-shard-") as directory:
        filepath = os.path.join(directory, "shard.rvx")
        rankvane_ext.save_index(shard.model, filepath)
        return rankvane_ext.load_index(filepath)


def _shard_from_bytes(data):
    with tempfile.TemporaryDirectory(prefix="rankvane-shard-") as directory:
        filepath = os.path.join(directory, "shard.rvx")
        with open(filepath, "wb") as file:
            file.write(data)
        return Shard(rankvane_ext.load_index(filepath))


def use_worker_threads():
    """Gives rankvane_ext the threads Dask gives this worker."""
    try:
        from distributed import get_worker

        threads = get_worker().state.nthreads
    except (ImportError, ValueError, AttributeError):
        return
    if rankvane_ext.get_num_threads() != threads:
        rankvane_ext.set_num_threads(threads)


def new_model(name, counts, analyzer=None):
    if analyzer is not None:
        return getattr(rankvane_ext, name)(counts=counts, analyzer=analyzer)
    if counts:
        return getattr(rankvane_ext, name)(counts=True)
    # rankvane_ext's own subclasses, where a build has them, stand for the plain classes.
    model_class = getattr(rankvane_ext, name, None) or getattr(rankvane, name)
    return model_class()


def fit_shard(name, counts, analyzer, params, corpus):
    use_worker_threads()
    model = new_model(name, counts, analyzer)
    if name == "BM25F":
        model.set_model([list(field) for field in corpus], **params)
    else:
        # The parameters, defaults included, as the class's own fit sets them;
        # then only the statistics: the weights are built once, from the
        # corpus's statistics.
        model.set_model([], **params)
        model.init(list(corpus))
    return Shard(model)


def shard_counts(shard):
    return rankvane_ext._shard_counts(shard.model)


def continue_log_sums(shard, statistics, sums):
    use_worker_threads()
    if sums is None:
        sums = [0.0] * len(statistics.terms)
    return rankvane_ext._continue_log_sums(shard.model, statistics.avgdl[0], statistics.terms, sums)


def weigh_shard(shard, statistics, log_sums, owned=False):
    """`owned`: the shard was made by the same update (a fit, an edit, a
    recount) and no state holds it yet, so it is weighed in place."""
    use_worker_threads()
    model = shard.model if owned else _own_copy(shard)
    rankvane_ext._weigh_shard(model, statistics.doc_n, statistics.avgdl, statistics.terms, statistics.df,
                              log_sums or [])
    # No longer what a mapped shard's file holds: it travels as bytes now.
    return Shard(model)


def add_to_shard(shard, corpus):
    use_worker_threads()
    model = _own_copy(shard)
    model.add_documents(corpus)
    return Shard(model)


def recount_shard(shard, analyzed):
    """Makes a weighed shard count its own documents again (its df had become
    the corpus's): an update does, and adding one empty document and deleting
    it leaves the documents as they were."""
    use_worker_threads()
    model = _own_copy(shard)
    empty = "" if analyzed else []
    if isinstance(model, rankvane_ext.BM25F):
        fields = len(rankvane_ext._shard_counts(model)[1])
        model.add_documents([[empty] for _ in range(fields)])
    else:
        model.add_documents([empty])
    model.delete_documents([model.doc_n - 1])
    return Shard(model)


def delete_from_shard(shard, positions):
    use_worker_threads()
    model = _own_copy(shard)
    model.delete_documents(positions)
    return Shard(model)


def open_shard(path):
    return Shard(rankvane_ext.load_index(path, mmap=True), path)


def describe_shard(shard):
    # What a manifest states about a shard file, read from the file itself.
    model = shard.model
    return (type(model).__name__, bool(getattr(model, "counts", False)), model.doc_n,
            getattr(model, "analyzer", None))


def save_shard(shard, path):
    rankvane_ext.save_index(shard.model, path)
    return shard.doc_n


def memory_usage(shard):
    return rankvane_ext.memory_usage(shard.model)


def read_attribute(shard, name):
    return getattr(shard.model, name)


def topk(shard, queries, n, first_doc, allow=None):
    use_worker_threads()
    if allow is None:
        scores, indices = rankvane_ext.topk_arrays(shard.model, queries, min(n, shard.doc_n))
        return scores, indices + np.int64(first_doc)
    scores, indices = rankvane_ext.topk_arrays(shard.model, queries, min(n, shard.doc_n), allow=allow)
    # The filter's padding stays -1: it is no document of any shard.
    return scores, np.where(indices >= 0, indices + np.int64(first_doc), indices)


def scores(shard, queries):
    use_worker_threads()
    return rankvane_ext.scores_array(shard.model, queries)
