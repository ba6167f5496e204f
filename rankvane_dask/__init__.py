"""rankvane on Dask: a corpus split into shards on the workers of a Dask
cluster, fitted and searched with the statistics of the whole corpus, so that
every score, ranking and statistic equals that of one rankvane model fitted
on the concatenated corpus."""

import bisect
import json
import operator
import os
import threading
from typing import NamedTuple

import numpy as np
import rankvane_ext

from . import _worker

__all__ = ["ShardedModel", "MODEL_PARAMETERS"]

# The set_model parameters of each class, in order.
MODEL_PARAMETERS = {
    "TFIDF": (),
    "BM25": ("k", "b"),
    "BM11": ("k",),
    "BM15": ("k",),
    "BM25L": ("k", "b", "delta"),
    "BM25Plus": ("k", "b", "delta"),
    "BM25T": ("k", "b", "eps", "max_iter"),
    "BM25F": ("k", "b", "w"),
}

MANIFEST = "manifest.json"
_FORMAT = "rankvane-dask sharded index"
_VERSION = 1


class CorpusStatistics(NamedTuple):
    """What every shard is weighed from: one table per field (one for every
    class but BM25F), terms in the whole corpus's order of first use."""

    doc_n: int
    length_sums: list
    avgdl: list
    terms: list
    df: list


class _State(NamedTuple):
    """Everything a query reads, replaced by one assignment when an update
    commits: a query takes it once, so it sees the model before an update or
    after it, never between. Its shards are never changed in place."""

    shards: list
    doc_counts: list
    # Each shard's own (doc_n, length_sums, terms, df), None where unknown (a
    # loaded shard holds the corpus's df).
    own_counts: list
    first_docs: list
    statistics: CorpusStatistics
    # Per-term tables read from a shard, filled on first read.
    read_cache: dict


def _ratio(numerator, denominator):
    # As the core divides: both integers rounded to double first, 0 / 0 a NaN.
    with np.errstate(all="ignore"):
        return float(np.float64(numerator) / np.float64(denominator))


def gather_statistics(counts, field_count):
    """The corpus's statistics from each shard's (doc_n, length_sums, terms, df),
    in shard order. df values are integers held in doubles, so their sums are
    exact in any order; the term order is the one a single fit would assign."""
    doc_n = sum(shard[0] for shard in counts)
    length_sums = [sum(shard[1][field] for shard in counts) for field in range(field_count)]
    position = {}
    terms = []
    for field in range(field_count):
        for _, _, shard_terms, shard_df in counts:
            for term, value in zip(shard_terms, shard_df[field]):
                if value != 0.0 and term not in position:
                    position[term] = len(terms)
                    terms.append(term)
    df = [[0.0] * len(terms) for _ in range(field_count)]
    for _, _, shard_terms, shard_df in counts:
        for field in range(field_count):
            column = df[field]
            for term, value in zip(shard_terms, shard_df[field]):
                if value != 0.0:
                    column[position[term]] += value
    avgdl = [_ratio(total, doc_n) for total in length_sums]
    return CorpusStatistics(doc_n, length_sums, avgdl, terms, df)


def merge_top(parts, n, query_count):
    """Each query's best n of the shards' best lists: higher score first, equal
    scores by ascending global index, NaN after every number, and a filter's
    padding (index -1, score NaN) after every document, up to n columns."""
    padding = (np.full((query_count, n), np.nan), np.full((query_count, n), -1, dtype=np.int64))
    scores = np.concatenate([part[0] for part in parts] + [padding[0]], axis=1)
    indices = np.concatenate([part[1] for part in parts] + [padding[1]], axis=1)
    is_nan = np.isnan(scores)
    descending = np.where(is_nan, 0.0, -scores)
    order = np.lexsort((indices, descending, is_nan, indices < 0), axis=-1)[:, :n]
    return np.take_along_axis(scores, order, axis=1), np.take_along_axis(indices, order, axis=1)


def _checked_allow(allow, query_count, doc_n):
    """`allow` as a boolean array of shape (N,) or (query_count, N), with the
    single model's checks and messages."""
    allow = np.asarray(allow)
    if allow.dtype != np.bool_:
        raise ValueError(f"Parameter 'allow' must be boolean, not of dtype {allow.dtype}; "
                         "pass a mask such as ids >= 10.")
    if allow.ndim not in (1, 2) or (allow.ndim == 2 and allow.shape[0] != query_count):
        raise ValueError(f"Parameter 'allow' has shape {allow.shape}; it takes (N,) for every query or "
                         f"({query_count}, N), one row per query.")
    if allow.shape[-1] != doc_n:
        raise ValueError(f"Parameter 'allow' holds {allow.shape[-1]} flags per query, but the model holds "
                         f"{doc_n} documents; give one flag per document.")
    return allow


def _client_or_current(client):
    if client is not None:
        return client
    try:
        from distributed import get_client

        return get_client()
    except ImportError as error:
        raise ImportError("rankvane_dask needs Dask's distributed scheduler: pip install 'rankvane[dask]'") from error
    except ValueError as error:
        raise ValueError("No Dask client: pass client=..., or create one first (distributed.Client()).") from error


def _check_model(model):
    if model not in MODEL_PARAMETERS:
        raise ValueError(f"Unknown model {model!r}; use one of {', '.join(MODEL_PARAMETERS)}.")


def _check_params(model, params):
    unknown = sorted(set(params) - set(MODEL_PARAMETERS[model]))
    if unknown:
        known = ", ".join(MODEL_PARAMETERS[model]) or "none"
        raise TypeError(f"{model} has no parameter {', '.join(map(repr, unknown))}; its parameters: {known}.")


class ShardedModel:
    """A model of one of the eight classes over a corpus held in shards on the
    workers of a Dask cluster. Its scores, rankings and statistics equal those
    of one model fitted on the shards' documents concatenated in order."""

    def __init__(self, model="BM25", client=None, counts=False, analyzer=None, max_shard_documents=None, **params):
        _check_model(model)
        _check_params(model, params)
        if max_shard_documents is not None:
            if isinstance(max_shard_documents, bool) or not isinstance(max_shard_documents, (int, np.integer)):
                raise TypeError(f"max_shard_documents must be a positive int or None, not "
                                f"{type(max_shard_documents).__name__}.")
            if max_shard_documents < 1:
                raise ValueError(f"max_shard_documents must be at least 1, not {max_shard_documents}.")
            max_shard_documents = int(max_shard_documents)
        if analyzer is not None and not isinstance(analyzer, rankvane_ext.Analyzer):
            raise TypeError(f"analyzer must be a rankvane_ext.Analyzer or None, not {type(analyzer).__name__}.")
        self.model = model
        self.counts = bool(counts)
        # Shipped to the workers with the texts: each shard analyzes its own.
        self.analyzer = analyzer
        self.params = dict(params)
        # Where add_documents opens a new shard; None: the last shard takes all.
        self.max_shard_documents = max_shard_documents
        self.client = _client_or_current(client)
        self._state = None
        # One update at a time: each starts from the state the last committed.
        self._updating = threading.Lock()

    # ---- fitting ----

    def fit(self, shards):
        """Fit on `shards`: a list of corpora (each a list of token lists; for
        BM25F a list of fields, each a list of token lists; with an analyzer,
        texts in place of token lists) in corpus order, or
        a dask.bag.Bag whose partitions are the shards (for BM25F each element a
        document given as its list of fields). Returns self."""
        corpora = self._shard_sources(shards)
        if not corpora:
            raise ValueError("fit takes at least one shard.")
        client = self.client
        with self._updating:
            fitted = [
                client.submit(_worker.fit_shard, self.model, self.counts, self.analyzer, self.params, corpus,
                              pure=False)
                for corpus in corpora
            ]
            self._state = self._weighed_state(fitted)
        return self

    def _weighed_state(self, shards, known=None):
        """Gathers the corpus's statistics from `shards` (futures of shards in
        corpus order) and weighs every shard with them: the steps of a fit
        after its counting, shared by fit and the updates. Returns the new
        state; nothing is adopted, so a failure anywhere leaves the model as it
        was. `known` holds each shard's own counts where they are kept
        already; None where the shard reports them, which only a shard made by
        this update can: weighing replaces its df with the corpus's. Those
        shards are this update's own and are weighed in place; the others,
        which the current state holds, are weighed as copies."""
        client = self.client
        known = list(known) if known is not None else [None] * len(shards)
        asked = {i: client.submit(_worker.shard_counts, shard, pure=False)
                 for i, (shard, own) in enumerate(zip(shards, known)) if own is None}
        for i, own in zip(asked, client.gather(list(asked.values()))):
            known[i] = own
        counts = known
        field_count = len(counts[0][1])
        if any(len(shard[1]) != field_count for shard in counts):
            raise ValueError("Every shard of a BM25F corpus must hold the same number of fields.")
        statistics = gather_statistics(counts, field_count)
        # Submitted, not scattered: a task can be recomputed when a worker is lost.
        statistics_future = client.submit(_identity, statistics, pure=False)
        log_sums = None
        if self.model == "BM25T":
            # The ordered pass: each shard continues the sums of the one before it.
            for shard in shards:
                log_sums = client.submit(_worker.continue_log_sums, shard, statistics_future, log_sums, pure=False)
        weighed = [client.submit(_worker.weigh_shard, shard, statistics_future, log_sums, i in asked, pure=False)
                   for i, shard in enumerate(shards)]
        # Waited for, not gathered: the shards stay on the workers.
        _wait_and_raise(weighed)
        return _state_of(weighed, counts, statistics)

    def _shard_sources(self, shards):
        try:
            import dask.bag
        except ImportError:
            dask = None
        else:
            if isinstance(shards, dask.bag.Bag):
                parts = shards.to_delayed()
                if self.model == "BM25F":
                    import dask

                    parts = [dask.delayed(_fields_of_records)(part) for part in parts]
                return self.client.compute(parts)
        if isinstance(shards, (str, bytes)) or not hasattr(shards, "__iter__"):
            raise TypeError("fit takes a list of corpora (one per shard) or a dask.bag.Bag.")
        corpora = list(shards)
        # Checked here, before any task: one corpus given instead of a list of
        # shards would otherwise fail once per document, on the workers.
        # Strings belong at one depth: a shard's texts, or its documents'
        # tokens, one level deeper for BM25F's fields.
        fields = self.model == "BM25F"
        string_depth = int(fields) + (1 if self.analyzer is not None else 2)
        unit = "fields" if fields else "texts" if self.analyzer is not None else "documents (token lists)"
        for i, corpus in enumerate(corpora):
            level = [corpus]
            for _ in range(string_depth):
                if any(isinstance(item, (str, bytes)) for item in level):
                    raise TypeError(
                        f"fit takes a list of shards, each a list of {unit}; shard {i} holds strings where "
                        "lists belong (one corpus is one shard: fit([corpus]))."
                    )
                level = [item for part in level if _is_list(part) for item in part]
        return corpora

    def _fitted_state(self):
        state = self._state
        if state is None:
            raise RuntimeError("The model is not fitted: call fit(shards) or ShardedModel.load(directory) first.")
        return state

    # ---- updates ----

    def add_documents(self, corpus):
        """Appends documents (what set_model takes: token lists, texts with an
        analyzer, one list per field for BM25F) and returns their global
        indices as a range. They go to the last shard, and past
        max_shard_documents to new shards; then every shard is weighed again
        with the whole corpus's statistics, as after a fit. All or nothing:
        the shards are changed as copies and the model takes them all at
        once, so an error anywhere leaves it as it was, and queries running
        meanwhile see it before or after."""
        self._fitted_state()
        if isinstance(corpus, (str, bytes)) or not hasattr(corpus, "__iter__"):
            raise TypeError(f"add_documents takes a list of documents, not {type(corpus).__name__}.")
        corpus = list(corpus)
        with self._updating:
            state = self._fitted_state()
            if self.model == "BM25F":
                # Checked here, before any task: a shard of other fields
                # would only fail once the statistics are gathered.
                for position, field in enumerate(corpus):
                    if isinstance(field, (str, bytes)) or not hasattr(field, "__iter__"):
                        raise TypeError(f"corpus[{position}] is a {type(field).__name__}; pass one list per field.")
                corpus = [list(field) for field in corpus]
                fields = len(state.statistics.length_sums)
                if len(corpus) != fields:
                    raise ValueError(f"The documents come in {len(corpus)} fields, but the model holds {fields}; "
                                     "give one list per field.")
            count = _document_count(self.model, corpus)
            start = state.statistics.doc_n
            if count == 0:
                return range(start, start)
            last = len(state.shards) - 1
            limit = self.max_shard_documents
            room = count if limit is None else min(count, max(0, limit - state.doc_counts[last]))
            chunks = [] if limit is None else [(begin, min(begin + limit, count))
                                               for begin in range(room, count, limit)]
            client = self.client
            added = [
                client.submit(_worker.fit_shard, self.model, self.counts, self.analyzer, self.params,
                              _slice_documents(self.model, corpus, begin, end), pure=False)
                for begin, end in chunks
            ]
            shards = list(state.shards)
            if room:
                shards[last] = client.submit(_worker.add_to_shard, shards[last],
                                             _slice_documents(self.model, corpus, 0, room), pure=False)
            shards, known = self._counted_shards(state, shards, changed={last} if room else set())
            self._state = self._weighed_state(shards + added, known + [None] * len(added))
        return range(start, start + count)

    def delete_documents(self, indices):
        """Removes the documents at these global indices (ints in range(N), any
        order); later documents shift down, as in a list. Each shard deletes
        its own, then every shard is weighed again with the whole corpus's
        statistics. Bad indices raise before any task runs; as add_documents,
        all or nothing."""
        self._fitted_state()
        if isinstance(indices, (str, bytes)) or not hasattr(indices, "__iter__"):
            raise TypeError(f"delete_documents takes an iterable of document indices (ints), not "
                            f"{type(indices).__name__}.")
        with self._updating:
            state = self._fitted_state()
            local = _local_indices(indices, state)
            if not local:
                return None
            client = self.client
            shards, known = self._counted_shards(state, list(state.shards), changed=set(local))
            for shard, positions in local.items():
                shards[shard] = client.submit(_worker.delete_from_shard, shards[shard], sorted(positions),
                                              pure=False)
            self._state = self._weighed_state(shards, known)
        return None

    def _counted_shards(self, state, shards, changed):
        """The shards and their own counts for an update that changes the
        shards in `changed` (their counts: None, to be asked afresh). A shard
        whose own counts are not kept (one loaded from a file holds the
        corpus's df) counts its documents again first, as a copy."""
        known = [None if i in changed else own for i, own in enumerate(state.own_counts)]
        for i, own in enumerate(known):
            if own is None and i not in changed:
                shards[i] = self.client.submit(_worker.recount_shard, shards[i], self.analyzer is not None,
                                               pure=False)
        return shards, known

    # ---- statistics ----

    @property
    def doc_n(self):
        return self._fitted_state().statistics.doc_n

    @property
    def avgdl(self):
        statistics = self._fitted_state().statistics
        return 0.0 if self.model == "BM25F" else statistics.avgdl[0]

    @property
    def df(self):
        statistics = self._fitted_state().statistics
        if self.model == "BM25F":
            return {}
        return dict(zip(statistics.terms, statistics.df[0]))

    @property
    def idf(self):
        return self._read("idf")

    @property
    def optk_set(self):
        if self.model != "BM25T":
            raise AttributeError("optk_set is BM25T's alone.")
        return self._read("optk_set")

    @property
    def field_avgdl(self):
        if self.model != "BM25F":
            raise AttributeError("field_avgdl is BM25F's alone.")
        return list(self._fitted_state().statistics.avgdl)

    @property
    def total_df(self):
        if self.model != "BM25F":
            raise AttributeError("total_df is BM25F's alone.")
        return self._read("total_df")

    @property
    def shard_doc_counts(self):
        """The documents of each shard, in order."""
        state = self._state
        return [] if state is None else list(state.doc_counts)

    def memory_usage(self):
        """The bytes each shard's tables and indexes hold, in shard order."""
        state = self._fitted_state()
        futures = [self.client.submit(_worker.memory_usage, shard, pure=False) for shard in state.shards]
        return self.client.gather(futures)

    def _read(self, name):
        # Every shard holds the corpus's tables of per-term values; one serves.
        state = self._fitted_state()
        if name not in state.read_cache:
            future = self.client.submit(_worker.read_attribute, state.shards[0], name, pure=False)
            state.read_cache[name] = future.result()
        return dict(state.read_cache[name])

    # ---- queries ----

    def topk_arrays(self, queries, n=5, allow=None):
        """(scores, indices): float64 and int64 arrays of shape (len(queries), n),
        in get_topk's order. One task per shard; only each shard's best n return.
        `allow`: a boolean mask over the global documents, (N,) or
        (len(queries), N); fewer allowed than n pad with index -1, score NaN."""
        state = self._fitted_state()
        queries = _owned_queries(queries, self.analyzer)
        n = operator.index(n)
        if n < 0:
            raise TypeError(f"Parameter 'n' must be a non-negative integer, not {n}.")
        if n > state.statistics.doc_n:
            raise IndexError("Parameter 'n' exceeds the document length.")
        if allow is not None:
            allow = _checked_allow(allow, len(queries), state.statistics.doc_n)
        client = self.client
        futures = [
            client.submit(_worker.topk, shard, queries, n, first,
                          None if allow is None else allow[..., first:first + count], pure=False)
            for shard, first, count in zip(state.shards, state.first_docs, state.doc_counts)
            if count > 0 and (allow is None or allow[..., first:first + count].any())
        ]
        return merge_top(client.gather(futures), n, len(queries))

    def get_topk(self, queries, n=5, allow=None):
        scores, indices = self.topk_arrays(queries, n, allow)
        if allow is None:
            return scores.tolist(), indices.tolist()
        # Filtered lists end where the padding begins.
        kept = [row >= 0 for row in indices]
        return [row[keep].tolist() for row, keep in zip(scores, kept)], \
            [row[keep].tolist() for row, keep in zip(indices, kept)]

    def get_topk_docs(self, queries, docs, n=5, allow=None):
        _, indices = self.topk_arrays(queries, n, allow)
        what = "records" if self.model == "BM25F" else "documents"
        result = []
        for row in indices.tolist():
            selected = []
            for index in row:
                if index < 0:
                    break
                if index >= len(docs):
                    raise IndexError(
                        f"Parameter 'docs' holds {len(docs)} {what}, but document {index} was selected."
                    )
                selected.append(dict(docs[index]) if self.model == "BM25F" else docs[index])
            result.append(selected)
        return result

    def scores_array(self, queries):
        """get_scores as a float64 array of shape (len(queries), N)."""
        state = self._fitted_state()
        queries = _owned_queries(queries, self.analyzer)
        client = self.client
        futures = [
            client.submit(_worker.scores, shard, queries, pure=False)
            for shard, count in zip(state.shards, state.doc_counts)
            if count > 0
        ]
        parts = client.gather(futures)
        if not parts:
            return np.empty((len(queries), 0))
        return np.concatenate(parts, axis=1)

    def get_scores(self, queries):
        return self.scores_array(queries).tolist()

    # ---- files ----

    def save(self, directory):
        """Writes one index file per shard and manifest.json into `directory`
        (created if missing). Every worker must be able to write there."""
        state = self._fitted_state()
        directory = os.path.abspath(directory)
        os.makedirs(directory, exist_ok=True)
        files = [f"shard-{i:05d}.rvx" for i in range(len(state.shards))]
        client = self.client
        saved = [
            client.submit(_worker.save_shard, shard, os.path.join(directory, name), pure=False)
            for shard, name in zip(state.shards, files)
        ]
        client.gather(saved)
        statistics = state.statistics
        manifest = {
            "format": _FORMAT,
            "version": _VERSION,
            "class": self.model,
            "counts": self.counts,
            "analyzer": None if self.analyzer is None else self.analyzer.settings(),
            "parameters": self.params,
            "max_shard_documents": self.max_shard_documents,
            "statistics": {
                "doc_n": statistics.doc_n,
                "length_sums": statistics.length_sums,
                "avgdl": statistics.avgdl,
                "terms": statistics.terms,
                "df": statistics.df,
            },
            "shards": [
                {"file": name, "documents": count, "first_document": first}
                for name, count, first in zip(files, state.doc_counts, state.first_docs)
            ],
        }
        temporary = os.path.join(directory, MANIFEST + ".tmp")
        with open(temporary, "w", encoding="utf-8") as file:
            json.dump(manifest, file)
        os.replace(temporary, os.path.join(directory, MANIFEST))

    @classmethod
    def load(cls, directory, client=None):
        """The model saved in `directory`; the workers map their shards' files,
        so `directory` must be readable by every worker (a shared or network
        filesystem when the workers run on other machines)."""
        directory = os.path.realpath(directory)
        with open(os.path.join(directory, MANIFEST), encoding="utf-8") as file:
            manifest = json.load(file)
        manifest = _checked_manifest(directory, manifest)
        analyzer = _analyzer_of_manifest(directory, manifest.get("analyzer"))
        model = cls(manifest["class"], client=client, counts=manifest["counts"], analyzer=analyzer,
                    max_shard_documents=manifest.get("max_shard_documents"), **manifest["parameters"])
        stored = manifest["statistics"]
        statistics = CorpusStatistics(
            stored["doc_n"], stored["length_sums"], [float(v) for v in stored["avgdl"]], stored["terms"], stored["df"]
        )
        paths = [_shard_path(directory, entry["file"]) for entry in manifest["shards"]]
        doc_counts = [entry["documents"] for entry in manifest["shards"]]
        shards = [model.client.submit(_worker.open_shard, path, pure=False) for path in paths]
        held = model.client.gather([model.client.submit(_worker.describe_shard, shard, pure=False) for shard in shards])
        for path, stated, (class_name, counts, documents, shard_analyzer) in zip(paths, doc_counts, held):
            # Each field names what the manifest claims and the file disagrees with.
            for field, claimed, found in (("class", model.model, class_name), ("counts", model.counts, counts),
                                          ("documents", stated, documents), ("analyzer", analyzer, shard_analyzer)):
                if claimed != found:
                    raise ValueError(f"{path}: holds {field} {found!r}, the manifest says {claimed!r}.")
        # A saved shard holds the corpus's df, not its own: unknown until an update counts again.
        model._state = _state_of(shards, doc_counts, statistics)
        return model

    def __repr__(self):
        state = self._state
        state = f"{len(state.shards)} shards, N={state.statistics.doc_n}" if state else "not fitted"
        analyzer = "" if self.analyzer is None else f", analyzer={self.analyzer!r}"
        return f"ShardedModel({self.model!r}, counts={self.counts}{analyzer}, {state})"


def _manifest_fault(directory, field, expected, value):
    return ValueError(f"{directory}: manifest field {field!r} must be {expected}, not {value!r}.")


def _check_field(directory, field, value, kind, expected):
    # bool is an int to Python, never a count or a number to a manifest.
    if not isinstance(value, kind) or (isinstance(value, bool) and kind is not bool):
        raise _manifest_fault(directory, field, expected, value)
    return value


def _check_list(directory, field, values, kind, expected):
    _check_field(directory, field, values, list, f"a list of {expected}")
    for i, value in enumerate(values):
        _check_field(directory, f"{field}[{i}]", value, kind, expected)
    return values


def _checked_manifest(directory, manifest):
    """The manifest, every field of the right type and the shards in corpus
    order; ValueError naming the first field that is not."""
    if not isinstance(manifest, dict) or manifest.get("format") != _FORMAT:
        raise ValueError(f"{directory}: {MANIFEST} is not a rankvane_dask manifest.")
    if manifest.get("version") != _VERSION:
        raise ValueError(f"{directory}: manifest version {manifest.get('version')!r}; this rankvane_dask reads {_VERSION}.")
    for key in ("class", "counts", "parameters", "statistics", "shards"):
        if key not in manifest:
            raise ValueError(f"{directory}: manifest field {key!r} is missing.")
    if manifest["class"] not in MODEL_PARAMETERS:
        raise _manifest_fault(directory, "class", f"one of {', '.join(MODEL_PARAMETERS)}", manifest["class"])
    _check_field(directory, "counts", manifest["counts"], bool, "true or false")
    # Optional: manifests written before updates existed lack it.
    limit = manifest.get("max_shard_documents")
    if limit is not None and (not isinstance(limit, int) or isinstance(limit, bool) or limit < 1):
        raise _manifest_fault(directory, "max_shard_documents", "a whole number of at least 1 or null", limit)
    _check_field(directory, "parameters", manifest["parameters"], dict, "an object")
    number = (int, float)
    for name, value in manifest["parameters"].items():
        if isinstance(value, list):
            _check_list(directory, f"parameters.{name}", value, number, "numbers")
        else:
            _check_field(directory, f"parameters.{name}", value, number, "a number or a list of numbers")
    stored = _check_field(directory, "statistics", manifest["statistics"], dict, "an object")
    for key in ("doc_n", "length_sums", "avgdl", "terms", "df"):
        if key not in stored:
            raise ValueError(f"{directory}: manifest field 'statistics.{key}' is missing.")
    _check_field(directory, "statistics.doc_n", stored["doc_n"], int, "a whole number")
    _check_list(directory, "statistics.length_sums", stored["length_sums"], int, "whole numbers")
    _check_list(directory, "statistics.avgdl", stored["avgdl"], number, "numbers")
    _check_list(directory, "statistics.terms", stored["terms"], str, "strings")
    _check_field(directory, "statistics.df", stored["df"], list, "a list of lists of numbers")
    for field, column in enumerate(stored["df"]):
        _check_list(directory, f"statistics.df[{field}]", column, number, "numbers")
        if len(column) != len(stored["terms"]):
            raise _manifest_fault(directory, f"statistics.df[{field}]", "one number per term", f"{len(column)} numbers")
    _check_field(directory, "shards", manifest["shards"], list, "a list of shards")
    first = 0
    for i, entry in enumerate(manifest["shards"]):
        _check_field(directory, f"shards[{i}]", entry, dict, "an object")
        for key, kind, expected in (("file", str, "a file name"), ("documents", int, "a whole number"),
                                    ("first_document", int, "a whole number")):
            if key not in entry:
                raise ValueError(f"{directory}: manifest field 'shards[{i}].{key}' is missing.")
            _check_field(directory, f"shards[{i}].{key}", entry[key], kind, expected)
        if entry["documents"] < 0:
            raise _manifest_fault(directory, f"shards[{i}].documents", "at least 0", entry["documents"])
        if entry["first_document"] != first:
            raise ValueError(f"{directory}: the shards of the manifest do not follow each other in corpus order.")
        first += entry["documents"]
    if first != stored["doc_n"]:
        raise ValueError(f"{directory}: the shards hold {first} documents, the statistics {stored['doc_n']}.")
    return manifest


def _analyzer_of_manifest(directory, settings):
    if settings is None:
        return None
    _check_field(directory, "analyzer", settings, dict, "an object of analyzer settings")
    try:
        return rankvane_ext.Analyzer(**settings)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{directory}: manifest field 'analyzer' holds settings no analyzer takes: {error}") from None


def _shard_path(directory, name):
    """The real path of a shard file named by the manifest, which must lie in
    `directory` (a real path): neither the name nor a link may lead out."""
    if os.path.basename(name) != name or name in ("", ".", ".."):
        raise ValueError(f"{directory}: manifest names shard file {name!r}, not a file in the directory.")
    path = os.path.realpath(os.path.join(directory, name))
    if os.path.dirname(path) != directory:
        raise ValueError(f"{directory}: shard file {name!r} leads outside the directory (to {path}).")
    return path


def _state_of(shards, counts, statistics):
    """`counts`: each shard's own (doc_n, length_sums, terms, df), or its
    document count alone where those are not known (a loaded model)."""
    doc_counts = [own if isinstance(own, int) else own[0] for own in counts]
    return _State(
        shards=list(shards),
        doc_counts=doc_counts,
        own_counts=[None if isinstance(own, int) else own for own in counts],
        first_docs=[sum(doc_counts[:i]) for i in range(len(doc_counts))],
        statistics=statistics,
        read_cache={},
    )


def _local_indices(indices, state):
    """{shard: set of positions in it} for global document indices, checked
    as the single model checks them, with its errors."""
    doc_n = state.statistics.doc_n
    local = {}
    for index in indices:
        # bool passes as the int it is, as in the single model; numpy's does not.
        if not isinstance(index, (int, np.integer)):
            kind = type(index)
            name = kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__name__}"
            raise TypeError(f"Document indices are integers, not {name}.")
        index = int(index)
        if index < 0:
            raise IndexError(f"Document index {index} is out of range: indices run from 0 to N - 1.")
        if index >= doc_n:
            raise IndexError(f"Document index {index} is out of range: the model holds {doc_n} documents.")
        # The last shard starting at or before the index: empty shards
        # share their first index with the shard after them.
        shard = bisect.bisect_right(state.first_docs, index) - 1
        held = local.setdefault(shard, set())
        position = index - state.first_docs[shard]
        if position in held:
            raise ValueError(f"Document index {index} is repeated; name each document once.")
        held.add(position)
    return local


def _document_count(model, corpus):
    if model != "BM25F":
        return len(corpus)
    # Checked here, as the single model does: a split must cut every field alike.
    lengths = [len(field) for field in corpus]
    for field, length in enumerate(lengths[1:], 1):
        if length != lengths[0]:
            raise ValueError(f"Field {field} holds {length} documents, but field 0 holds {lengths[0]}; "
                             "every field must list the same documents.")
    return lengths[0] if lengths else 0


def _slice_documents(model, corpus, begin, end):
    if model == "BM25F":
        return [field[begin:end] for field in corpus]
    return corpus[begin:end]


def _is_list(value):
    return isinstance(value, (list, tuple))


def _wait_and_raise(futures):
    from distributed import wait

    wait(futures)
    for future in futures:
        if future.status == "error":
            future.result()


def _identity(value):
    return value


def _fields_of_records(records):
    # A partition of documents, each a list of fields, as a field corpus.
    records = list(records)
    field_count = max((len(record) for record in records), default=0)
    return [[record[field] if field < len(record) else [] for record in records] for field in range(field_count)]


def _owned_queries(queries, analyzer=None):
    # Read once on the client, so that every shard task gets the same batch.
    if analyzer is not None:
        if isinstance(queries, (str, bytes)):
            raise TypeError("This model analyzes its own input: queries must be a list of str, one text per query.")
        queries = list(queries)
        for position, query in enumerate(queries):
            if not isinstance(query, str):
                raise TypeError(f"queries[{position}] is {type(query).__name__}, not str; this model analyzes its own "
                                "input: one str per query.")
        return queries
    if isinstance(queries, (str, bytes)):
        raise TypeError("queries must be a list of queries, each a list of token strings.")
    return [list(query) if not isinstance(query, (str, bytes)) else _bad_query() for query in queries]


def _bad_query():
    raise TypeError("queries must be a list of queries, each a list of token strings.")
