"""What both retrievers stand on: a rankvane_ext model over a list of texts,
each with an id and a JSON payload (its metadata), searched, filtered,
changed and saved as one."""

import contextlib
import json
import os
import threading
from typing import NamedTuple

import rankvane_ext

# The classes a retriever can hold. BM25F is not among them: its documents
# are several fields, a retriever's one text.
MODELS = ("TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T")

INDEX_FILE = "index.rvx"
DATA_FILE = "collection.json"
_FORMAT = "rankvane retriever collection"
_VERSION = 1


def _top(model, query, n, allow):
    """(position, score) of the best n documents, of the allowed ones only
    when allow (one bool per document) is given."""
    if allow is None:
        scores, indices = model.get_topk([query], n)
        return list(zip(indices[0], scores[0]))
    import numpy as np

    allow = np.asarray(allow, dtype=bool)
    scores, indices = rankvane_ext.topk_arrays(model, [query], n, allow=allow)
    # Fewer allowed documents than n pad with index -1.
    return [(int(i), float(s)) for i, s in zip(indices[0], scores[0]) if i >= 0]


def resolve_analyzer(analyzer):
    """An Analyzer, a language name, or a callable from text to tokens."""
    if isinstance(analyzer, rankvane_ext.Analyzer):
        return analyzer
    if isinstance(analyzer, str):
        return rankvane_ext.Analyzer(analyzer)
    if callable(analyzer):
        return analyzer
    raise TypeError(
        "analyzer must be a rankvane_ext.Analyzer, a language name such as 'english', "
        f"or a callable from a text to its list of tokens, not {type(analyzer).__name__}"
    )


class _State(NamedTuple):
    """One consistent view of the collection; updates swap in a new one, so a
    query that took it never sees a half-made change."""

    model: object  # None while the collection is empty
    ids: list
    texts: list
    payloads: list
    tokens: list  # a callable analyzer's tokens of each text, else None
    positions: dict  # id -> position


class Collection:
    def __init__(self, model="BM25", *, counts=True, analyzer="english", model_params=None):
        if model == "BM25F":
            raise ValueError("BM25F ranks documents of several fields, and a retriever holds "
                             "one text per document: choose another model")
        if model not in MODELS:
            raise ValueError(f"model must be one of {', '.join(MODELS)}, not {model!r}")
        params = dict(model_params or {})
        try:  # the class's own check of its parameters, on a one-word corpus
            getattr(rankvane_ext, model)().set_model([["word"]], **params)
        except TypeError as error:
            raise TypeError(f"model_params {params} are not parameters of {model}.set_model: "
                            f"{error}") from error
        self.model_name = model
        self.counts = bool(counts)
        self.analyzer = resolve_analyzer(analyzer)
        self.params = params
        self._callable = not isinstance(self.analyzer, rankvane_ext.Analyzer)
        self._state = _State(None, [], [], [], [] if self._callable else None, {})
        self._lock = threading.Lock()

    def __len__(self):
        return len(self._state.ids)

    @property
    def model(self):
        """The rankvane_ext model over the current texts (None while empty)."""
        return self._state.model

    def _inputs(self, texts):
        # What the model takes: texts through its own analyzer, or the
        # callable's tokens.
        if not self._callable:
            return texts
        return [list(self.analyzer(text)) for text in texts]

    def _fit(self, inputs):
        model_class = getattr(rankvane_ext, self.model_name)
        model = model_class(counts=self.counts, analyzer=None if self._callable else self.analyzer)
        model.set_model(inputs, **self.params)
        return model

    @contextlib.contextmanager
    def _reading(self):
        """The current state, unchanged until the with block ends."""
        state = self._state
        if state.model is not None:
            # The model changes in place: hold updates off until this read ends.
            with self._lock:
                yield self._state
        else:
            yield state

    def search(self, query, k, keep=None):
        """(id, text, payload, score) of the best k documents, best first, of
        those whose payload keep(payload) accepts when keep is given."""
        if not isinstance(query, str):
            raise TypeError(f"the query must be a str, not {type(query).__name__}")
        if isinstance(k, bool) or not isinstance(k, int) or k < 0:
            raise ValueError(f"the number of results must be an int >= 0, not {k!r}")
        query_input = self._inputs([query])[0]
        with self._reading() as state:
            if state.model is None or k == 0:
                return []
            allow = None if keep is None else [bool(keep(payload)) for payload in state.payloads]
            if allow is not None and not any(allow):
                return []
            hits = _top(state.model, query_input, min(k, len(state.ids)), allow)
            return [(state.ids[p], state.texts[p], state.payloads[p], score) for p, score in hits]

    def add(self, texts, ids, payloads):
        """Append documents; ids must be new and distinct."""
        texts, ids, payloads = list(texts), list(ids), list(payloads)
        if not len(texts) == len(ids) == len(payloads):
            raise ValueError(f"{len(texts)} texts, {len(ids)} ids and {len(payloads)} metadata: "
                             "give one of each per document")
        for i, text in enumerate(texts):
            if not isinstance(text, str):
                raise TypeError(f"text {i} is a {type(text).__name__}, not a str")
        for i, doc_id in enumerate(ids):
            if not isinstance(doc_id, str):
                raise TypeError(f"id {i} is a {type(doc_id).__name__}, not a str")
        if len(set(ids)) != len(ids):
            raise ValueError("the ids repeat: give each document its own id")
        inputs = self._inputs(texts)
        with self._lock:
            state = self._state
            taken = [doc_id for doc_id in ids if doc_id in state.positions]
            if taken:
                raise ValueError(f"id {taken[0]!r} is already in the collection: delete it first")
            if not texts:
                return
            model = state.model
            if model is not None:
                model.add_documents(inputs)
            else:
                model = self._fit((state.tokens if self._callable else state.texts) + inputs)
            start = len(state.ids)
            positions = dict(state.positions)
            positions.update((doc_id, start + i) for i, doc_id in enumerate(ids))
            self._state = _State(model, state.ids + ids, state.texts + texts,
                                 state.payloads + payloads,
                                 state.tokens + inputs if self._callable else None, positions)

    def delete(self, ids):
        """Remove the documents of these ids; an unknown id raises KeyError
        before anything changes."""
        ids = list(ids)
        with self._lock:
            state = self._state
            for doc_id in ids:
                if doc_id not in state.positions:
                    raise KeyError(f"no document has the id {doc_id!r}; nothing was deleted")
            gone = sorted({state.positions[doc_id] for doc_id in ids})
            if not gone:
                return
            gone_set = set(gone)
            kept = [p for p in range(len(state.ids)) if p not in gone_set]
            tokens = [state.tokens[p] for p in kept] if self._callable else None
            texts = [state.texts[p] for p in kept]
            model = state.model
            if not kept:
                model = None
            else:
                model.delete_documents(gone)
            new_ids = [state.ids[p] for p in kept]
            self._state = _State(model, new_ids, texts, [state.payloads[p] for p in kept],
                                 tokens, {doc_id: p for p, doc_id in enumerate(new_ids)})

    def save(self, directory, framework, settings):
        """Write the model's index file and a JSON file of the texts, ids,
        payloads, the collection's options and the settings of the
        framework's retriever."""
        with self._reading() as state:
            if self._callable:
                name = getattr(self.analyzer, "__qualname__", type(self.analyzer).__qualname__)
                analyzer = {"callable": f"{getattr(self.analyzer, '__module__', '?')}.{name}"}
            else:
                analyzer = {"settings": self.analyzer.settings()}
            record = {
                "format": _FORMAT, "version": _VERSION,
                "model": self.model_name, "counts": self.counts, "analyzer": analyzer,
                "model_params": self.params, "framework": framework, "retriever": settings,
                "ids": state.ids, "texts": state.texts, "payloads": state.payloads,
            }
            try:
                data = json.dumps(record, ensure_ascii=False, allow_nan=False)
            except (TypeError, ValueError) as error:
                raise TypeError("saving writes metadata and settings as JSON, and this collection "
                                f"holds a value JSON cannot hold ({error}): keep metadata to str, "
                                "int, float (not NaN or infinity), bool, None, lists and dicts "
                                "with str keys") from error
            os.makedirs(directory, exist_ok=True)
            index_path = os.path.join(directory, INDEX_FILE)
            if state.model is not None:
                rankvane_ext.save_index(state.model, index_path)
            elif os.path.exists(index_path):
                os.remove(index_path)
            data_path = os.path.join(directory, DATA_FILE)
            with open(data_path + ".tmp", "w", encoding="utf-8") as f:
                f.write(data)
            os.replace(data_path + ".tmp", data_path)

    @classmethod
    def load(cls, directory, framework, analyzer=None):
        """(collection, retriever settings) from a directory that save wrote
        for the same framework. A collection saved with a callable analyzer
        needs it again as analyzer=."""
        with open(os.path.join(directory, DATA_FILE), encoding="utf-8") as f:
            record = json.load(f)
        if not isinstance(record, dict) or record.get("format") != _FORMAT:
            raise ValueError(f"{directory} holds no saved rankvane retriever")
        if record.get("version") != _VERSION:
            raise ValueError(f"{directory} was saved in format version {record.get('version')!r}; "
                             f"this rankvane reads version {_VERSION}")
        if record.get("framework") != framework:
            raise ValueError(f"{directory} holds a retriever of {record.get('framework')}, "
                             f"not of {framework}: load it with that framework's RankvaneRetriever")
        saved = record["analyzer"]
        if "callable" in saved:
            if analyzer is None or not callable(analyzer):
                raise ValueError(f"{directory} was saved with the callable analyzer "
                                 f"{saved['callable']}, which a file cannot hold: "
                                 "pass the same callable again as analyzer=")
        elif analyzer is not None:
            raise ValueError(f"{directory} holds its own Analyzer ({saved['settings']}): "
                             "analyzer= is only for collections saved with a callable analyzer")
        else:
            analyzer = rankvane_ext.Analyzer(**saved["settings"])
        collection = cls(record["model"], counts=record["counts"], analyzer=analyzer,
                         model_params=record["model_params"])
        ids, texts, payloads = record["ids"], record["texts"], record["payloads"]
        if not (len(ids) == len(texts) == len(payloads) == len(set(ids))):
            raise ValueError(f"{directory}: the saved ids, texts and metadata do not match")
        model = None
        if texts:
            model = rankvane_ext.load_index(os.path.join(directory, INDEX_FILE))
            if type(model).__name__ != record["model"] or model.doc_n != len(texts):
                raise ValueError(f"{directory}: the index file holds a {type(model).__name__} of "
                                 f"{model.doc_n} documents, the collection a {record['model']} "
                                 f"of {len(texts)}: the two files come from different saves")
        collection._state = _State(model, ids, texts, payloads, collection._inputs(texts)
                                   if collection._callable else None,
                                   {doc_id: p for p, doc_id in enumerate(ids)})
        return collection, record["retriever"]
