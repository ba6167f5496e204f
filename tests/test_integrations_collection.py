"""The collection under both retrievers, without the frameworks: the
filtered top-n follows the model's own order, and the options are checked."""

import random
import subprocess
import threading
import sys

import numpy as np
import pytest

import rankvane_ext
from rankvane_integrations import _collection
from rankvane_integrations._collection import MODELS, Collection


def test_importing_the_package_imports_no_framework():
    code = ("import sys, rankvane_integrations\n"
            "loaded = sorted(m for m in sys.modules if m.split('.')[0] in "
            "('langchain_core', 'langchain', 'llama_index', 'pydantic'))\n"
            "assert not loaded, loaded\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def random_corpus(rng, size):
    # A small vocabulary makes ties common; empty documents give the
    # length-zero cases (NaN weights where a formula divides by the length).
    return [[rng.choice("abcdef") for _ in range(rng.choice([0, 1, 2, 3, 5]))] for _ in range(size)]


MODELS = [(name, counts) for name in MODELS for counts in (False, True)]


@pytest.mark.parametrize("name, counts", MODELS)
def test_filtered_top_follows_the_models_order(name, counts):
    rng = random.Random(f"{name}{counts}")
    for _ in range(15):
        corpus = random_corpus(rng, rng.randint(1, 12))
        model = getattr(rankvane_ext, name)(counts=counts)
        model.set_model(corpus)
        n_docs = len(corpus)
        for query in (["a"], ["a", "b", "b"], ["z"], [], [rng.choice("abcdef") for _ in range(3)]):
            scores, indices = model.get_topk([query], n_docs)
            full = list(zip(indices[0], scores[0]))
            n = rng.randint(1, n_docs)
            everything = np.ones(n_docs, dtype=bool)
            # Allowing everything is get_topk itself, NaN and ties included.
            assert repr(_collection._top(model, query, n, everything)) == repr(full[:n])
            mask = np.array([rng.random() < 0.5 for _ in range(n_docs)])
            want = [(p, s) for p, s in full if mask[p]][:n]
            # The path the collection takes (the models' own filter once they have it).
            assert repr(_collection._top(model, query, n, mask)) == repr(want)


@pytest.mark.parametrize("args, kwargs, error, words", [
    (("BM25F",), {}, ValueError, "several fields"),
    (("Okapi",), {}, ValueError, "must be one of"),
    (("BM25",), {"model_params": {"delta": 1.0}}, TypeError, "not parameters of BM25.set_model"),
    (("TFIDF",), {"model_params": {"k": 1.0}}, TypeError, "not parameters of TFIDF.set_model"),
    (("BM25",), {"model_params": {"k": "high"}}, TypeError, "not parameters"),
    (("BM25",), {"analyzer": 3}, TypeError, "language name"),
    (("BM25",), {"analyzer": "klingon"}, ValueError, "klingon"),
])
def test_options_are_checked(args, kwargs, error, words):
    with pytest.raises(error, match=words):
        Collection(*args, **kwargs)


def test_search_checks_its_arguments():
    collection = Collection()
    collection.add(["a text"], ["x"], [{}])
    with pytest.raises(TypeError, match="str"):
        collection.search(["a", "text"], 1)
    with pytest.raises(ValueError, match=">= 0"):
        collection.search("text", -1)
    assert collection.search("text", 0) == []


def test_queries_racing_updates_see_one_state_or_the_other():
    texts = ["a text editor", "an audio editor", "editor of texts", "terminal"]
    ids = ["a", "b", "c", "d"]
    collection = Collection()
    collection.add(texts, ids, [{"n": i} for i in range(4)])
    without = collection.search("editor", 3)
    collection.add(["editor editor"], ["x"], [{"n": 4}])
    with_x = collection.search("editor", 3)
    assert without != with_x
    seen, stop = [], threading.Event()

    def ask():
        while not stop.is_set():
            seen.append(collection.search("editor", 3))

    readers = [threading.Thread(target=ask) for _ in range(2)]
    for reader in readers:
        reader.start()
    try:
        for _ in range(100):
            collection.delete(["x"])
            collection.add(["editor editor"], ["x"], [{"n": 4}])
    finally:
        stop.set()
        for reader in readers:
            reader.join(timeout=60)
    assert seen and all(result in (without, with_x) for result in seen)
