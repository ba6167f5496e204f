"""Scoring and top-n selection on tables assigned through the attributes."""

import math

import pytest
from hypothesis import given, settings, strategies as st

import rankvane
import rankvane_ext
from reference import RefBase, assert_same
from strategies import any_float, corpora, queries, weight_tables

N_MESSAGE = "Parameter 'n' exceeds the document length."


def assigned(doc_n, tf, idf):
    model, ref = rankvane.Base(), RefBase()
    for target in (model, ref):
        target.doc_n = doc_n
        target.tf = {term: list(values) for term, values in tf.items()}
        target.idf = dict(idf)
    return model, ref


@given(table=weight_tables(), batch=queries, data=st.data())
def test_assigned_tables_score_and_rank_like_the_dense_evaluation(table, batch, data):
    doc_n, tf, idf = table
    model, ref = assigned(doc_n, tf, idf)
    # The table reads back exactly as assigned, lengths and signed zeros included.
    assert_same(model.tf, tf, "tf")
    assert_same(model.get_scores(batch), ref.get_scores(batch), "scores")
    assert_same(rankvane_ext.scores_array(model, batch).tolist(), ref.get_scores(batch), "scores_array")
    # Scoring enters missing idf entries as 0.0, as the dense evaluation does.
    assert_same(model.idf, ref.idf, "idf after scoring")
    n = data.draw(st.integers(0, doc_n), label="n")
    assert_same(model.get_topk(batch, n), ref.get_topk(batch, n), "topk")
    docs = [f"document {i}" for i in range(doc_n)]
    assert_same(model.get_topk_docs(batch, docs, n), ref.get_topk_docs(batch, docs, n), "docs")


@given(table=weight_tables(doc_n=20), batch=queries)
def test_full_ranking_is_a_total_order(table, batch):
    # Above 16 documents ties and NaN are where an unstable sort would differ.
    doc_n, tf, idf = table
    model, ref = assigned(doc_n, tf, idf)
    assert_same(model.get_topk(batch, doc_n), ref.get_topk(batch, doc_n))


def test_ties_and_nan_order_on_many_documents():
    doc_n = 40
    values = [1.0, math.nan, 2.0, 1.0, -0.0, 0.0, math.inf, math.nan] * 5
    model, ref = assigned(doc_n, {"t": values}, {"t": 1.0})
    scores, indices = model.get_topk([["t"]], doc_n)
    expected = ref.get_topk([["t"]], doc_n)
    assert_same((scores, indices), expected)
    assert indices[0][:5] == [6, 14, 22, 30, 38]
    assert indices[0][-10:] == [1, 7, 9, 15, 17, 23, 25, 31, 33, 39]


def test_touched_documents_tie_with_untouched_ones_by_index():
    # Documents 5 and 12 differ from the shared value in each column but sum
    # to the same score as every other document.
    t1 = [1.0] * 20
    t2 = [1.0] * 20
    t1[5], t2[5] = 2.0, 0.0
    t1[12], t2[12] = 3.0, -1.0
    t1[17] = math.nan
    model, ref = assigned(20, {"t1": t1, "t2": t2}, {"t1": 1.0, "t2": 1.0})
    scores, indices = model.get_topk([["t1", "t2"]], 20)
    assert indices == [[i for i in range(20) if i != 17] + [17]]
    assert_same((scores, indices), ref.get_topk([["t1", "t2"]], 20))
    for n in (1, 5, 6, 13, 19):
        assert model.get_topk([["t1", "t2"]], n)[1] == [indices[0][:n]]


@pytest.mark.parametrize("n", [7, 8, 100])
def test_n_above_document_count_is_index_error(n):
    model, _ = assigned(6, {"t": [1.0] * 6}, {"t": 1.0})
    with pytest.raises(IndexError, match=r"^Parameter 'n' exceeds the document length\.$"):
        model.get_topk([["t"]], n)
    with pytest.raises(IndexError, match=r"^Parameter 'n' exceeds the document length\.$"):
        model.get_topk_docs([["t"]], ["d"] * 6, n)
    assert model.get_topk([["t"]], 6)[1] == [[0, 1, 2, 3, 4, 5]]


def test_empty_model():
    model = rankvane.Base()
    assert model.get_scores([["a"], []]) == [[], []]
    assert model.get_topk([["a"], []], 0) == ([[], []], [[], []])
    assert model.get_topk_docs([["a"]], [], 0) == [[]]
    with pytest.raises(IndexError, match=N_MESSAGE):
        model.get_topk([["a"]])
    with pytest.raises(IndexError, match=N_MESSAGE):
        model.get_topk_docs([["a"]], [])


def test_default_n_is_five():
    model, _ = assigned(5, {"t": [1.0, 2.0, 3.0, 4.0, 5.0]}, {"t": 1.0})
    assert model.get_topk([["t"]]) == ([[5.0, 4.0, 3.0, 2.0, 1.0]], [[4, 3, 2, 1, 0]])
    assert model.get_topk_docs([["t"]], list("abcde")) == [["e", "d", "c", "b", "a"]]
    small, _ = assigned(3, {"t": [1.0, 2.0, 3.0]}, {"t": 1.0})
    with pytest.raises(IndexError, match=N_MESSAGE):
        small.get_topk([["t"]])


def test_empty_batch_and_empty_queries():
    model, _ = assigned(3, {"t": [1.0, 2.0, 3.0]}, {"t": 0.5})
    assert model.get_scores([]) == []
    assert model.get_topk([], 2) == ([], [])
    assert model.get_topk_docs([], ["x", "y", "z"], 2) == []
    assert model.get_scores([[], ["unknown"]]) == [[0.0] * 3, [0.0] * 3]
    assert model.get_topk([[], ["unknown"]], 2) == ([[0.0, 0.0]] * 2, [[0, 1]] * 2)


def test_repeated_token_counts_each_time():
    model, _ = assigned(3, {"t": [0.1, 0.7, 1.3]}, {"t": 0.3})
    once = model.get_scores([["t"]])[0]
    twice = model.get_scores([["t", "t"]])[0]
    assert twice == [2 * x for x in once]


def test_term_without_idf_adds_zero_and_enters_idf():
    model, _ = assigned(2, {"t": [1.0, 2.0], "u": [3.0, 4.0]}, {"u": 1.0})
    assert model.get_scores([["t", "u"]]) == [[3.0, 4.0]]
    assert model.idf == {"u": 1.0, "t": 0.0}


def test_longer_lists_use_their_first_entries():
    model, _ = assigned(2, {"t": [1.0, 2.0, 3.0, 4.0]}, {"t": 1.0})
    assert model.get_scores([["t"]]) == [[1.0, 2.0]]
    assert model.get_topk([["t"]], 2) == ([[2.0, 1.0]], [[1, 0]])


def test_topk_docs_follow_topk_indices():
    model, _ = assigned(4, {"t": [0.5, 3.0, 0.5, 2.0]}, {"t": 1.0})
    _, indices = model.get_topk([["t"], []], 3)
    docs = ["zero", "one", "two", "three", "beyond"]
    assert indices == [[1, 3, 0], [0, 1, 2]]
    assert model.get_topk_docs([["t"], []], docs, 3) == [["one", "three", "zero"], ["zero", "one", "two"]]


def test_short_weight_list_is_value_error_naming_the_term():
    model, _ = assigned(3, {"short": [1.0, 2.0], "ok": [1.0, 1.0, 1.0]}, {"short": 1.0, "ok": 1.0})
    assert model.get_scores([["ok"]]) == [[1.0, 1.0, 1.0]]
    for call in (lambda: model.get_scores([["ok"], ["short"]]),
                 lambda: model.get_topk([["short"]], 1),
                 lambda: model.get_topk_docs([["short"]], ["a", "b", "c"], 1)):
        with pytest.raises(ValueError, match="short"):
            call()


def test_docs_too_short_for_a_selected_index():
    model, _ = assigned(4, {"t": [0.0, 0.0, 5.0, 1.0]}, {"t": 1.0})
    # Only the selected indices are read: two records cover a top-1 of [2]...
    assert model.get_topk_docs([["t"]], ["a", "b", "c"], 1) == [["c"]]
    # ...but not a top-2 that reaches index 3, nor a selection beyond the list.
    with pytest.raises(IndexError):
        model.get_topk_docs([["t"]], ["a", "b", "c"], 2)
    with pytest.raises(IndexError):
        model.get_topk_docs([[]], [], 1)


def test_scoring_with_nan_and_infinite_idf_touches_every_document():
    # 0 * inf is NaN: a term with an infinite idf makes documents with a zero
    # weight NaN, and -0.0 weights behave like 0.0.
    model, ref = assigned(4, {"t": [0.0, -0.0, 1.0, 0.0]}, {"t": math.inf})
    assert_same(model.get_scores([["t"]]), ref.get_scores([["t"]]))
    scores = model.get_scores([["t"]])[0]
    assert math.isnan(scores[0]) and math.isnan(scores[1]) and scores[2] == math.inf
    model.idf = {"t": -2.0}
    assert_same(model.get_scores([["t"]]), [[-0.0 + 0.0, 0.0, -2.0, 0.0]])


# Fitted models hold columns as a shared rule plus exceptions; tables changed
# afterwards through the attributes must still score as the dense evaluation.
FITTED = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]


def fit_default(name, corpus):
    from reference import REFERENCES
    model, ref = getattr(rankvane, name)(), REFERENCES[name]()
    if name == "BM25F":
        corpus = [corpus, corpus[::-1]]
    model.set_model(corpus)
    ref.set_model(corpus, *getattr(ref, "defaults", ()))
    return model, ref


@pytest.mark.parametrize("name", FITTED)
@given(corpus=corpora, batch=queries, data=st.data())
def test_fitted_columns_with_changed_idf_and_doc_n(name, corpus, batch, data):
    model, ref = fit_default(name, corpus)
    idf = dict(ref.idf)
    for term in data.draw(st.lists(st.sampled_from(sorted(idf) or [""]), max_size=3), label="changed"):
        idf[term] = data.draw(any_float, label=f"idf[{term!r}]")
    for term in data.draw(st.lists(st.sampled_from(sorted(idf) or [""]), max_size=2), label="dropped"):
        idf.pop(term, None)
    doc_n = data.draw(st.integers(0, ref.doc_n), label="doc_n")
    for target in (model, ref):
        target.idf = dict(idf)
        target.doc_n = doc_n
    assert_same(model.get_scores(batch), ref.get_scores(batch), "scores")
    # Columns longer than N: the array's rows stop at N too.
    assert_same(rankvane_ext.scores_array(model, batch).tolist(), ref.get_scores(batch), "scores_array")
    n = data.draw(st.integers(0, doc_n), label="n")
    assert_same(model.get_topk(batch, n), ref.get_topk(batch, n), "topk")
    assert_same(model.idf, ref.idf, "idf")
    assert_same(model.tf, ref.tf, "tf")


def zipf_corpus(seed, n_docs):
    """A corpus with frequent and rare terms and some empty documents."""
    import random
    rng = random.Random(seed)
    vocabulary = [f"t{i}" for i in range(40)]
    weights = [1.0 / (i + 1) for i in range(40)]
    return [rng.choices(vocabulary, weights, k=rng.choice([0, 1, 3, 5, 8, 12]))
            for _ in range(n_docs)]


@pytest.mark.parametrize("name", FITTED)
@given(seed=st.integers(0, 2**32), n_docs=st.sampled_from([300, 1500]),
       query_terms=st.lists(st.lists(st.sampled_from([f"t{i}" for i in range(42)]), min_size=1, max_size=5),
                            min_size=1, max_size=3),
       n=st.sampled_from([1, 3, 10, 50]), change_idf=st.booleans(), data=st.data())
@settings(max_examples=max(5, settings().max_examples // 4))
def test_top_n_on_larger_corpora(name, seed, n_docs, query_terms, n, change_idf, data):
    model, ref = fit_default(name, zipf_corpus(seed, n_docs))
    if change_idf:
        idf = dict(ref.idf)
        for term in data.draw(st.lists(st.sampled_from(sorted(idf)), max_size=3), label="changed"):
            idf[term] = data.draw(st.sampled_from([-1.5, 0.0, -0.0, math.nan, math.inf, 1e-300, 7.0]),
                                  label=f"idf[{term}]")
        model.idf = idf
        ref.idf = dict(idf)
    assert_same(model.get_topk(query_terms, n), ref.get_topk(query_terms, n), "topk")
    docs = [{"id": str(i)} if name == "BM25F" else str(i) for i in range(n_docs)]
    assert_same(model.get_topk_docs(query_terms, docs, n), ref.get_topk_docs(query_terms, docs, n), "docs")


PRUNABLE = ["TFIDF", "BM25", "BM11", "BM15", "BM25T", "BM25F"]
FREQUENT_QUERIES = [["t0", "t1"], ["t0", "t1", "t2", "t0"], ["t0", "t5", "t1"], ["t1", "t0", "t3", "t2", "t4"],
                    ["t2", "t39", "t0"]]


@pytest.fixture(scope="module")
def large_corpus():
    return zipf_corpus(2024, 3000)


@pytest.mark.parametrize("name", PRUNABLE)
@pytest.mark.parametrize("flat_idf", [False, True])
def test_top_n_over_long_posting_lists(name, flat_idf, large_corpus):
    # Long posting lists of frequent terms, where a top-n search may stop
    # early; with one idf for every term the scores tie massively at the cut.
    model, ref = fit_default(name, large_corpus)
    if flat_idf:
        idf = {term: 1.0 for term in ref.idf}
        model.idf = idf
        ref.idf = dict(idf)
    for n in (1, 10, 100, 2999):
        assert_same(model.get_topk(FREQUENT_QUERIES, n), ref.get_topk(FREQUENT_QUERIES, n), f"topk n={n}")
