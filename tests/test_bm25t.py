"""BM25T: per-term saturation found by a damped Newton search."""

import math

import pytest
from hypothesis import given, strategies as st

import rankvane
from reference import RefBM25T, assert_same, assert_same_state, compute_optimal_k
from strategies import any_float, assigned_statistics, corpora, parameters, queries, query_tokens

start_values = st.one_of(st.sampled_from([1.5, 1.0, 0.5, 1.2, 2.0, 3.0, 10.0, 1.0000001, -1.0, 0.0]),
                         st.floats(0.0, 20.0))
tolerances = st.one_of(st.sampled_from([0.05, 0.0, -0.1, 1e-6, 0.5, 1.0, 1e-12]),
                       st.floats(-1.0, 1.0, allow_nan=False))
iteration_limits = st.one_of(st.sampled_from([0, 1, 2, 100]), st.integers(0, 60))
settings_ = st.one_of(st.none(), st.tuples(start_values, parameters, tolerances, iteration_limits))


def fit(corpus, params):
    model, ref = rankvane.BM25T(), RefBM25T()
    if params is None:
        model.set_model(corpus)
        ref.set_model(corpus, *ref.defaults)
    else:
        model.set_model(corpus, *params)
        ref.set_model(corpus, *params)
    return model, ref


@given(corpus=corpora, params=settings_, batch=queries, data=st.data())
def test_fit_matches_reference(corpus, params, batch, data):
    model, ref = fit(corpus, params)
    assert_same_state(model, ref)
    n = data.draw(st.integers(0, len(corpus)), label="n")
    assert_same(model.get_scores(batch), ref.get_scores(batch), "scores")
    assert_same(model.get_topk(batch, n), ref.get_topk(batch, n), "topk")
    docs = [str(i) for i in range(len(corpus))]
    assert_same(model.get_topk_docs(batch, docs, n), ref.get_topk_docs(batch, docs, n), "docs")


@given(corpus=corpora, params=settings_, data=st.data())
def test_set_tf_and_refit(corpus, params, data):
    model, ref = fit(data.draw(corpora, label="first corpus"), params)
    model.optk_set = {**model.optk_set, "stale": 9.0}
    model.set_model(corpus, *(params or ()))
    _, fresh = fit(corpus, params)
    assert_same_state(model, fresh)
    again = data.draw(st.tuples(start_values, parameters, tolerances, iteration_limits), label="set_tf")
    model.set_tf(*again)
    fresh.set_tf(*again)
    assert_same_state(model, fresh)


@given(corpus=corpora, params=st.tuples(start_values, parameters, tolerances, iteration_limits))
def test_compute_optimal_k_returns_what_set_model_stores(corpus, params):
    model, ref = fit(corpus, params)
    k, b, eps, max_iter = params
    for word in ref.df:
        sum_log_c = ref.sum_log_c(ref.presence(word), b)
        assert_same(model.compute_optimal_k(word, k, sum_log_c, eps, max_iter),
                    model.optk_set[word], f"optk[{word!r}]")
    assert_same(model.df, ref.df)


@given(df=st.dictionaries(query_tokens, any_float, max_size=4), word=query_tokens,
       k=start_values, sum_log_c=st.one_of(any_float, st.floats(-20, 5)),
       eps=tolerances, max_iter=iteration_limits)
def test_compute_optimal_k_matches_reference(df, word, k, sum_log_c, eps, max_iter):
    model = rankvane.BM25T()
    model.df = df
    try:
        expected = compute_optimal_k(df, word, k, sum_log_c, eps, max_iter)
    except KeyError:
        with pytest.raises(KeyError) as raised:
            model.compute_optimal_k(word, k, sum_log_c, eps, max_iter)
        if word.isprintable() and word:
            assert word in str(raised.value.args[0])
    else:
        assert_same(model.compute_optimal_k(word, k, sum_log_c, eps, max_iter), expected)
    # df is never written, not even for a word it lacks.
    assert_same(model.df, df)


@pytest.mark.parametrize("k, eps, max_iter, expected", [
    (2.5, 0.05, 0, 2.5),     # no iteration at all
    (1.0, 0.05, 100, 1.0),   # k <= 1 with a positive tolerance stops at once
    (0.3, 1e-9, 100, 0.3),
])
def test_absent_word_returns_where_df_is_not_read(k, eps, max_iter, expected):
    model = rankvane.BM25T()
    model.df = {"known": 1.0}
    assert_same(model.compute_optimal_k("absent", k, -0.5, eps, max_iter), expected)
    assert model.df == {"known": 1.0}


def test_absent_word_is_key_error_where_df_is_read():
    model = rankvane.BM25T()
    model.df = {"known": 1.0}
    with pytest.raises(KeyError, match="absent"):
        model.compute_optimal_k("absent", 1.5, -0.5, 0.05, 100)
    assert model.df == {"known": 1.0}


def test_search_stops_when_target_exceeds_g():
    # g(1.5) ~ 1.2164 < target 2.0: f' is negative, so the start value stays.
    model = rankvane.BM25T()
    model.df = {"t": 1.0}
    assert model.compute_optimal_k("t", 1.5, 1.0, 0.05, 100) == 1.5


def test_search_moves_down_towards_a_smaller_target():
    model = rankvane.BM25T()
    model.df = {"t": 2.0}
    # target 0.5 / 2 = 0.25 < g(3.0): the search must move k downwards.
    result = model.compute_optimal_k("t", 3.0, -0.5, 1e-6, 100)
    assert result < 3.0
    assert_same(result, compute_optimal_k({"t": 2.0}, "t", 3.0, -0.5, 1e-6, 100))


@pytest.mark.parametrize("k, eps", [(0.5, 0.0), (0.5, -1.0), (1.0, -0.5), (math.nan, 0.0), (3.0, -1.0)])
def test_non_positive_tolerance_terminates(k, eps):
    model = rankvane.BM25T()
    model.df = {"t": 1.0}
    result = model.compute_optimal_k("t", k, 0.0, eps, 20000)
    assert_same(result, compute_optimal_k({"t": 1.0}, "t", k, 0.0, eps, 20000))


def test_max_iter_zero_keeps_the_start_value_for_every_term():
    model, _ = fit([["a", "b"], ["a"], []], (2.25, 0.75, 0.05, 0))
    assert model.optk_set == {"a": 2.25, "b": 2.25}


def test_defaults_and_stored_parameters():
    model = rankvane.BM25T()
    assert (model.k, model.b, model.eps, model.max_iter, model.optk_set) == (0.0, 0.0, 0.0, 0, {})
    model.set_model([["a", "b"], ["a"]])
    assert (model.k, model.b, model.eps, model.max_iter) == (1.5, 0.75, 0.05, 100)
    assert isinstance(model.max_iter, int)
    model.set_tf(3.0, 0.1, 0.5, 7)
    assert (model.k, model.b, model.eps, model.max_iter) == (1.5, 0.75, 0.05, 100)


def test_presence_not_count_and_absent_documents_get_zero():
    model, _ = fit([["a", "a", "x"], ["a", "y", "v"], ["z", "w"]], None)
    assert model.tf["a"][0] == model.tf["a"][1]
    assert_same(model.tf["a"][2], 0.0)


def test_empty_corpus_and_empty_documents():
    model, ref = fit([], None)
    assert_same_state(model, ref)
    model, ref = fit([[], []], None)
    assert_same_state(model, ref)
    # N = 0 with an assigned df: every term gets an optk and an empty column.
    model = rankvane.BM25T()
    model.df = {"t": 1.0}
    model.set_tf(1.5, 0.75, 0.05, 100)
    assert model.tf == {"t": []} and list(model.optk_set) == ["t"]


def test_set_tf_keeps_optk_of_terms_outside_df():
    model, ref = fit([["a", "b"], ["b"]], None)
    model.optk_set = {**model.optk_set, "stale": 4.0}
    model.set_tf(2.0, 0.5, 0.05, 10)
    assert model.optk_set["stale"] == 4.0


@pytest.mark.parametrize("short", ["dl", "freq"])
def test_set_tf_refuses_statistics_shorter_than_doc_n(short):
    model, _ = fit([["a", "b"], ["b"], ["c"]], None)
    before = (model.tf, model.optk_set)
    setattr(model, short, getattr(model, short)[:1])
    with pytest.raises(ValueError):
        model.set_tf(1.5, 0.75, 0.05, 100)
    assert_same((model.tf, model.optk_set), before)


@given(stats=assigned_statistics(), params=st.tuples(start_values, parameters, tolerances, iteration_limits),
       batch=queries)
def test_set_tf_on_assigned_statistics(stats, params, batch):
    model, ref = rankvane.BM25T(), RefBM25T()
    for target in (model, ref):
        for attribute, value in stats.items():
            setattr(target, attribute, value)
        target.set_idf()
        target.set_tf(*params)
    assert_same_state(model, ref)
    assert_same(model.get_scores(batch), ref.get_scores(batch), "scores")
