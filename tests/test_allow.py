"""allow= on topk_arrays and the rankvane_ext classes' get_topk and
get_topk_docs: the allowed documents in the order of the full sort (ties by
index, NaN last), against the masked full sort of get_scores."""

import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

import rankvane_ext
from reference import assert_same
from strategies import corpora, queries
from test_counts import WEIGHTED, fields_and_documents, weighting_arguments
from test_topn_paths import make_corpus, make_fields, ranking


def masked_sort(scores, allowed, n):
    """(scores, indices) of the first n allowed documents of the full sort."""
    order = sorted((i for i in range(len(scores)) if allowed[i]),
                   key=lambda i: (math.isnan(scores[i]), 0.0 if math.isnan(scores[i]) else -scores[i], i))[:n]
    return [scores[i] for i in order], order


@st.composite
def filtered_case(draw, name):
    corpus = draw(fields_and_documents() if name == "BM25F" else corpora)
    args = draw(weighting_arguments(name, corpus))
    doc_n = len(corpus[0]) if name == "BM25F" else len(corpus)
    batch = draw(queries)
    per_query = draw(st.booleans())
    rows = len(batch) if per_query else 1
    flags = draw(st.lists(st.lists(st.booleans(), min_size=doc_n, max_size=doc_n), min_size=rows, max_size=rows))
    allow = np.array(flags, dtype=bool).reshape((len(batch), doc_n) if per_query else (doc_n,))
    n = draw(st.integers(0, doc_n))
    return corpus, args, batch, allow, n


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name", WEIGHTED)
@given(data=st.data())
def test_filtered_top_is_the_masked_full_sort(name, counts, data):
    corpus, args, batch, allow, n = data.draw(filtered_case(name))
    model = getattr(rankvane_ext, name)(counts=counts)
    model.set_model(corpus, *args)
    all_scores = model.get_scores(batch)
    rows = allow if allow.ndim == 2 else [allow] * len(batch)
    expected = [masked_sort(scores, row, n) for scores, row in zip(all_scores, rows)]
    scores, indices = model.get_topk(batch, n, allow=allow)
    assert_same((scores, indices), ([e[0] for e in expected], [e[1] for e in expected]), "get_topk")
    # Arrays pad the rows that hold fewer allowed documents than n.
    # Lists of bools are masks too (an empty list is float to numpy).
    as_given = allow.tolist() if allow.size else allow
    array_scores, array_indices = rankvane_ext.topk_arrays(model, batch, n, allow=as_given)
    assert_same(array_scores.tolist(), [e[0] + [math.nan] * (n - len(e[0])) for e in expected], "array scores")
    assert array_indices.tolist() == [e[1] + [-1] * (n - len(e[1])) for e in expected]
    doc_n = model.doc_n
    docs = [{"i": str(i)} for i in range(doc_n)] if name == "BM25F" else [f"doc {i}" for i in range(doc_n)]
    assert model.get_topk_docs(batch, docs, n, allow=allow) == [[docs[i] for i in e[1]] for e in expected]


def pruning_masks(all_scores):
    """Filters a pruning strategy could get wrong: dense and sparse random ones,
    runs of whole 64-document blocks filtered out, and per query its best ten
    filtered out (the threshold must come from documents below them)."""
    doc_n = len(all_scores[0])
    rng = np.random.default_rng(5)
    best_out = np.ones((len(all_scores), doc_n), dtype=bool)
    for q, scores in enumerate(all_scores):
        best_out[q, ranking(scores, 10)] = False
    return {
        "half": rng.random(doc_n) < 0.5,
        "one in twenty": rng.random(doc_n) < 0.05,
        "runs of blocks": (np.arange(doc_n) // 64) % 4 == 1,
        "best ten out": best_out,
    }


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name", WEIGHTED)
def test_filters_prune_and_give_the_masked_full_sort(name, counts):
    """On a corpus large enough to prune, lists and arrays under filters give
    the masked full sort, at n that prunes and n that does not. tests/core
    forces each pruning strategy under the same kinds of filters and checks
    that each applies under a filter where it applies without."""
    corpus, batch = make_fields(11, 1500, 200) if name == "BM25F" else make_corpus(11, 1500, 200, False)
    model = getattr(rankvane_ext, name)(counts=counts)
    model.set_model(corpus)
    all_scores = model.get_scores(batch)
    for mask_name, allow in pruning_masks(all_scores).items():
        rows = allow if allow.ndim == 2 else [allow] * len(batch)
        expected = [masked_sort(scores, row, 30) for scores, row in zip(all_scores, rows)]
        for n in (1, 10, 20, 30):
            top = model.get_topk(batch, n, allow=allow)
            assert_same(top, ([e[0][:n] for e in expected], [e[1][:n] for e in expected]), f"{mask_name}, n {n}")
            array_scores, array_indices = rankvane_ext.topk_arrays(model, batch, n, allow=allow)
            assert_same(array_scores.tolist(), [e[0][:n] + [math.nan] * (n - len(e[0][:n])) for e in expected],
                        f"array scores, {mask_name}, n {n}")
            assert array_indices.tolist() == [e[1][:n] + [-1] * (n - len(e[1][:n])) for e in expected]


def test_filter_with_an_analyzer_takes_texts():
    model = rankvane_ext.BM25(analyzer=rankvane_ext.Analyzer("english"))
    model.set_model(["cats run", "a dog", "the cat sleeps", "cats and cats"])
    scores, indices = model.get_topk(["cat"], 3, allow=[True, True, False, False])
    assert indices == [[0, 1]]


@pytest.fixture
def four_documents():
    model = rankvane_ext.BM25()
    model.set_model([["a"], ["b"], ["a", "b"], []])
    return model


@pytest.mark.parametrize("allow", [
    np.ones(4, dtype=np.int64),
    [1, 0, 1, 0],
    np.ones(5, dtype=bool),
    np.ones(3, dtype=bool),
    np.ones((3, 4), dtype=bool),
    np.ones((2, 2, 4), dtype=bool),
    np.array(True),
    "yes",
], ids=["int dtype", "int list", "too long", "too short", "rows for other queries", "3-D", "scalar", "str"])
def test_a_mask_of_another_dtype_or_shape_raises_value_error(four_documents, allow):
    for call in (lambda: four_documents.get_topk([["a"], ["b"]], 2, allow=allow),
                 lambda: rankvane_ext.topk_arrays(four_documents, [["a"], ["b"]], 2, allow=allow),
                 lambda: four_documents.get_topk_docs([["a"], ["b"]], list("wxyz"), 2, allow=allow)):
        with pytest.raises(ValueError):
            call()


def test_n_beyond_the_documents_still_raises_index_error(four_documents):
    with pytest.raises(IndexError):
        four_documents.get_topk([["a"]], 5, allow=np.ones(4, dtype=bool))


def test_nothing_allowed_gives_empty_lists_and_padding(four_documents):
    none = np.zeros(4, dtype=bool)
    assert four_documents.get_topk([["a"]], 2, allow=none) == ([[]], [[]])
    scores, indices = rankvane_ext.topk_arrays(four_documents, [["a"]], 2, allow=none)
    assert np.isnan(scores).all() and indices.tolist() == [[-1, -1]]
