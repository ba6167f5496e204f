"""Top-n on corpora large enough for early termination must rank exactly as a
full sort of get_scores does (higher first, ties by index, NaN last)."""

import itertools
import math
import random

import pytest
from hypothesis import given, settings, strategies as st

import rankvane
import rankvane_ext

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
    # Cumulative weights once: choices() would sum them again on every call.
    cumulative = list(itertools.accumulate(1.0 / (i + 1) for i in range(vocabulary)))
    corpus = []
    for _ in range(docs):
        length = 12 if equal_lengths else rng.randint(0, 30)
        corpus.append(rng.choices(words, cum_weights=cumulative, k=length))
    queries = [rng.choices(words, cum_weights=cumulative, k=rng.randint(1, 6)) for _ in range(40)]
    queries += [[rng.choice(words[:5])] * 2 + [rng.choice(words)], ["w0", "w1", "w2"], ["absent", "w3"]]
    # Long queries, which skip pruning for the exhaustive path.
    queries += [rng.choices(words, cum_weights=cumulative, k=k) for k in (8, 9, 12)]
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
    orders = [ranking(scores, 23) for scores in all_scores]
    for n in (1, 5, 10, 23):
        top_scores, top_indices = model.get_topk(queries, n)
        for q, scores in enumerate(all_scores):
            expected = orders[q][:n]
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


def make_fields(seed, docs, vocabulary):
    corpus, queries = make_corpus(seed, docs, vocabulary, False)
    rng = random.Random(seed + 1)
    titles = [rng.sample(doc, min(len(doc), 3)) for doc in corpus]
    return [titles, corpus], queries


def reweighted(model, cls):
    """The same model with its weight table rebuilt by set_tf under other parameters."""
    if cls is rankvane.BM25T:
        model.set_tf(0.8, 0.4, 0.05, 100)
    elif cls is rankvane.BM25F:
        model.set_tf(2, 0.9, [0.5, 0.9], [1.0, 2.0])
    elif cls is rankvane.TFIDF:
        model.set_tf()
    elif cls in (rankvane.BM11, rankvane.BM15):
        model.set_tf(0.7)
    elif cls in (rankvane.BM25L, rankvane.BM25Plus):
        model.set_tf(0.8, 0.4, 0.3)
    else:
        model.set_tf(0.8, 0.4)
    return model


def with_odd_weights(model):
    """Weights holding NaN, infinities and negatives, assigned from Python."""
    tf = model.tf
    for term, value in [("w0", float("nan")), ("w1", float("inf")), ("w2", -1.5), ("w3", float("-inf"))]:
        if term in tf:
            tf[term][len(tf[term]) // 2] = value
    model.tf = tf
    return model


@pytest.mark.parametrize("cls, params", MODELS + [(rankvane.BM25F, {})], ids=lambda v: getattr(v, "__name__", str(v)))
@pytest.mark.parametrize("variant", ["fitted", "reweighted", "odd-weights"])
def test_every_query_shape_agrees_with_full_sort(cls, params, variant):
    """The public top-n, lists and arrays, ranks as the full sort does on
    queries of every shape the strategies tell apart (short ones that prune,
    repeated and absent terms, long ones that do not) and at n that prunes
    and n that does not. tests/core runs each strategy forced on the same
    kinds of models."""
    if cls is rankvane.BM25F:
        corpus, queries = make_fields(11, 1500, 200)
    else:
        corpus, queries = make_corpus(11, 1500, 200, False)
    model = cls()
    model.set_model(corpus, **params)
    if variant == "reweighted":
        reweighted(model, cls)
    elif variant == "odd-weights":
        with_odd_weights(model)
    all_scores = model.get_scores(queries)
    orders = [ranking(scores, 30) for scores in all_scores]
    for n in (1, 10, 20, 30):
        top_scores, top_indices = model.get_topk(queries, n)
        array_scores, array_indices = rankvane_ext.topk_arrays(model, queries, n)
        for q, scores in enumerate(all_scores):
            expected = orders[q][:n]
            assert top_indices[q] == expected == array_indices[q].tolist(), (queries[q], n)
            assert [repr(s) for s in top_scores[q]] == [repr(scores[i]) for i in expected] == \
                [repr(s) for s in array_scores[q].tolist()]


@pytest.mark.parametrize("cls", [rankvane.BM25, rankvane.TFIDF, rankvane.BM25L, rankvane.BM25T])
@pytest.mark.parametrize("vocabulary, variant", [
    (200, "varied"), (200, "equal-lengths"), (200, "odd-weights"),  # queries touch most documents
    (20000, "varied"), (20000, "equal-lengths"),  # and few
])
def test_large_n_agrees_with_full_sort(cls, vocabulary, variant):
    """n in the hundreds and thousands on a corpus large enough for the
    exhaustive selection to sample a bar: queries that touch most documents
    (all sums scanned) and few (touched ones found bit by bit), with ties
    from equal lengths and with NaN and infinite weights."""
    corpus, queries = make_corpus(29, 6000, vocabulary, variant == "equal-lengths")
    model = cls()
    model.set_model(corpus)
    if variant == "odd-weights":
        with_odd_weights(model)
    all_scores = model.get_scores(queries)
    orders = [ranking(scores, len(scores)) for scores in all_scores]
    for n in (100, 1000, 5999):
        top_scores, top_indices = model.get_topk(queries, n)
        for q, scores in enumerate(all_scores):
            expected = orders[q][:n]
            assert top_indices[q] == expected, (queries[q], n)
            assert [repr(s) for s in top_scores[q]] == [repr(scores[i]) for i in expected]


# Scores of every sign and size, ties, both zeros and subnormals: the order
# the selection sorts by comes from the bits of the scores.
ODD_SCORES = [-1e308, -2.5, -5e-324, -0.0, 5e-324, 1e-310, 1.0, 1.0 + 2**-52, 2.5, 2.5, 1e308]


@pytest.mark.parametrize("pool, query", [
    (ODD_SCORES, ["a"]),
    (ODD_SCORES, ["a", "b"]),
    (ODD_SCORES + [float("inf"), float("-inf")], ["a"]),
    (ODD_SCORES + [float("nan")], ["a", "b"]),
], ids=["numbers", "sums", "infinities", "nan"])
@pytest.mark.parametrize("n", [300, 1000, 2999])
def test_large_n_orders_every_kind_of_number(pool, query, n):
    """Assigned weights that are mostly +0.0 (so the dense selection runs)
    and otherwise drawn from `pool`: the top n equals the full sort."""
    rng = random.Random(n)
    docs = 3000
    model = rankvane.BM25()
    model.set_model([["a", "b"]] * docs)
    model.tf = {term: [rng.choice(pool) if rng.random() < 0.4 else 0.0 for _ in range(docs)]
                for term in ("a", "b")}
    model.idf = {"a": 1.0, "b": 0.5}
    scores = model.get_scores([query])[0]
    top_scores, top_indices = model.get_topk([query], n)
    expected = ranking(scores, n)
    assert top_indices[0] == expected
    assert [repr(s) for s in top_scores[0]] == [repr(scores[i]) for i in expected]
