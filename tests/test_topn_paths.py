"""Top-n on corpora large enough for early termination must rank exactly as a
full sort of get_scores does (higher first, ties by index, NaN last)."""

import math
import random

import pytest
from hypothesis import given, settings, strategies as st

import rankvane

MODELS = [
    (rankvane.BM25, {}),
    (rankvane.BM25, {"k": 0.9, "b": 0.3}),
    (rankvane.BM25, {"b": 1.0}),
    (rankvane.BM25, {"k": 0.0}),
    (rankvane.BM11, {}),
    (rankvane.BM15, {}),
    (rankvane.BM25L, {}),
    (rankvane.BM25Plus, {"delta": 0.5}),
    (rankvane.TFIDF, {}),
    (rankvane.BM25T, {}),
]


def ranking(scores, n):
    """The full sort the top-n must agree with."""
    order = sorted(range(len(scores)), key=lambda i: (math.isnan(scores[i]), -scores[i] if not math.isnan(scores[i]) else 0.0, i))
    return order[:n]


def make_corpus(seed, docs, vocabulary, equal_lengths):
    rng = random.Random(seed)
    words = [f"w{i}" for i in range(vocabulary)]
    weights = [1.0 / (i + 1) for i in range(vocabulary)]
    corpus = []
    for _ in range(docs):
        length = 12 if equal_lengths else rng.randint(0, 30)
        corpus.append(rng.choices(words, weights, k=length))
    queries = [rng.choices(words, weights, k=rng.randint(1, 6)) for _ in range(40)]
    queries += [[rng.choice(words[:5])] * 2 + [rng.choice(words)], ["w0", "w1", "w2"], ["absent", "w3"]]
    return corpus, queries


@pytest.mark.parametrize("cls, params", MODELS, ids=lambda v: getattr(v, "__name__", str(v)))
@pytest.mark.parametrize("equal_lengths", [False, True], ids=["varied", "equal-lengths"])
@settings(max_examples=6, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), vocabulary=st.sampled_from([20, 200, 2000]))
def test_top_n_agrees_with_full_sort(cls, params, equal_lengths, seed, vocabulary):
    corpus, queries = make_corpus(seed, 1500, vocabulary, equal_lengths)
    model = cls()
    model.set_model(corpus, **params)
    all_scores = model.get_scores(queries)
    for n in (1, 5, 10, 23):
        top_scores, top_indices = model.get_topk(queries, n)
        for q, scores in enumerate(all_scores):
            expected = ranking(scores, n)
            assert top_indices[q] == expected, (queries[q], n)
            assert [repr(s) for s in top_scores[q]] == [repr(scores[i]) for i in expected]


@pytest.mark.parametrize("idf_value", [-1.0, 0.0, -0.0, float("inf"), float("nan")])
def test_top_n_with_assigned_idf(idf_value):
    """Negative, zero and non-finite idf values take the exhaustive path and still agree."""
    corpus, queries = make_corpus(7, 1500, 200, False)
    model = rankvane.BM25()
    model.set_model(corpus)
    idf = model.idf
    idf["w1"] = idf_value
    model.idf = idf
    all_scores = model.get_scores(queries)
    top_scores, top_indices = model.get_topk(queries, 10)
    for q, scores in enumerate(all_scores):
        assert top_indices[q] == ranking(scores, 10)


def test_top_n_after_doc_n_shrinks():
    """Fitted columns longer than N: documents past N never rank."""
    corpus, queries = make_corpus(3, 1500, 200, False)
    model = rankvane.BM25Plus()
    model.set_model(corpus)
    model.doc_n = 1000
    all_scores = model.get_scores(queries)
    assert all(len(s) == 1000 for s in all_scores)
    _, top_indices = model.get_topk(queries, 10)
    for q, scores in enumerate(all_scores):
        assert top_indices[q] == ranking(scores, 10)
