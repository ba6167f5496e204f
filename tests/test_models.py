"""TFIDF, BM25, BM11, BM15, BM25L and BM25Plus against the dense reference."""

import math

import pytest
from hypothesis import given, strategies as st

import rankvane
from reference import (REFERENCES, assert_same, assert_same_state, ln)
from strategies import (any_float, assigned_statistics, corpora, parameters, queries, query_tokens,
                        wild_parameters)

# Class name -> number of parameters after the corpus in set_model.
TABLE_MODELS = {"TFIDF": 0, "BM25": 2, "BM11": 1, "BM15": 1, "BM25L": 3, "BM25Plus": 3}


def fit(name, corpus, params):
    model, ref = getattr(rankvane, name)(), REFERENCES[name]()
    if params is None:
        model.set_model(corpus)
        ref.set_model(corpus, *getattr(ref, "defaults", ()))
    else:
        model.set_model(corpus, *params)
        ref.set_model(corpus, *params)
    return model, ref


def params_for(name, values=parameters):
    count = TABLE_MODELS[name]
    if count == 0:
        return st.just(())
    return st.one_of(st.none(), st.tuples(*[values] * count))


def check_ranking(model, ref, batch, n):
    assert_same(model.get_scores(batch), ref.get_scores(batch), "scores")
    assert_same(model.get_topk(batch, n), ref.get_topk(batch, n), "topk")
    docs = [f"doc-{i}" for i in range(model.doc_n)]
    assert_same(model.get_topk_docs(batch, docs, n), ref.get_topk_docs(batch, docs, n), "docs")


@pytest.mark.parametrize("name", TABLE_MODELS)
@given(corpus=corpora, batch=queries, data=st.data())
def test_fit_matches_reference(name, corpus, batch, data):
    params = data.draw(params_for(name, wild_parameters), label="params")
    model, ref = fit(name, corpus, params)
    assert_same_state(model, ref)
    n = data.draw(st.integers(0, len(corpus)), label="n")
    check_ranking(model, ref, batch, n)
    assert_same_state(model, ref)


@pytest.mark.parametrize("name", TABLE_MODELS)
@given(first=corpora, corpus=corpora, data=st.data())
def test_refit_equals_fit_of_a_new_object(name, first, corpus, data):
    params = data.draw(params_for(name), label="params")
    model, _ = fit(name, first, data.draw(params_for(name), label="first params"))
    model.idf = {**model.idf, "stale": 1.0}
    model.tf = {**model.tf, "stale": [1.0] * model.doc_n}
    if params is None:
        model.set_model(corpus)
    else:
        model.set_model(corpus, *params)
    _, ref = fit(name, corpus, params)
    assert_same_state(model, ref)


@pytest.mark.parametrize("name", [name for name in TABLE_MODELS if name != "TFIDF"])
@given(corpus=corpora, batch=queries, data=st.data())
def test_set_tf_reweights_without_storing(name, corpus, batch, data):
    model, ref = fit(name, corpus, data.draw(params_for(name), label="params"))
    again = data.draw(st.tuples(*[wild_parameters] * TABLE_MODELS[name]), label="set_tf")
    model.set_tf(*again)
    ref.set_tf(*again)
    assert_same_state(model, ref)
    check_ranking(model, ref, batch, min(2, len(corpus)))


@pytest.mark.parametrize("name", TABLE_MODELS)
@given(corpus=corpora, old_tf=st.dictionaries(query_tokens, st.lists(any_float, max_size=3), max_size=3),
       data=st.data())
def test_manual_path_keeps_other_tf_keys(name, corpus, old_tf, data):
    params = data.draw(st.tuples(*[parameters] * TABLE_MODELS[name]), label="params")
    model, ref = getattr(rankvane, name)(), REFERENCES[name]()
    for target in (model, ref):
        target.tf = {key: list(value) for key, value in old_tf.items()}
        target.init(corpus)
        target.set_idf()
        target.set_tf(*params)
    assert_same_state(model, ref)


@pytest.mark.parametrize("name", TABLE_MODELS)
@given(stats=assigned_statistics(), batch=queries, data=st.data())
def test_set_tf_on_assigned_statistics(name, stats, batch, data):
    params = data.draw(st.tuples(*[wild_parameters] * TABLE_MODELS[name]), label="params")
    model, ref = getattr(rankvane, name)(), REFERENCES[name]()
    for target in (model, ref):
        for attribute, value in stats.items():
            setattr(target, attribute, value)
        target.set_idf()
        target.set_tf(*params)
    assert_same_state(model, ref)
    check_ranking(model, ref, batch, min(1, stats["doc_n"]))


@pytest.mark.parametrize("name", TABLE_MODELS)
@pytest.mark.parametrize("short", ["dl", "freq"])
def test_set_tf_refuses_statistics_shorter_than_doc_n(name, short):
    model = getattr(rankvane, name)()
    args = (1.5, 0.75, 1.0)[:TABLE_MODELS[name]]
    model.set_model([["a", "b"], ["b"], ["c"]], *args)
    before = model.tf
    setattr(model, short, getattr(model, short)[:2])
    with pytest.raises(ValueError):
        model.set_tf(*args)
    assert_same(model.tf, before)


CORPUS_3 = [["a", "b", "c", "d"], ["a"], ["e"]]


@pytest.mark.parametrize("name, params, expected", [
    ("BM25", (1.5, 0.75), [0.6896551724137931, 1.2903225806451613, 0.0]),
    ("BM11", (1.5,), [0.625, 1.4285714285714286, 0.0]),
    ("BM15", (1.5,), [1.0, 1.0, 0.0]),
    ("BM25L", (1.5, 0.75, 1.0), [1.2790697674418605, 1.5853658536585367, 1.0]),
    ("BM25Plus", (1.5, 0.75, 1.0), [1.6896551724137931, 2.290322580645161, 1.0]),
    ("BM25L", (1.5, 0.75, 0.5), [1.0416666666666667, 1.4583333333333333, 0.625]),
    ("BM25", None, [0.6896551724137931, 1.2903225806451613, 0.0]),
    ("BM25L", None, [1.2790697674418605, 1.5853658536585367, 1.0]),
    ("BM25Plus", None, [1.6896551724137931, 2.290322580645161, 1.0]),
])
def test_worked_weights(name, params, expected):
    model, _ = fit(name, CORPUS_3, params)
    assert_same(model.tf["a"], expected)
    assert_same(model.avgdl, 2.0)


@pytest.mark.parametrize("name, params", [("BM25", (1.5, 0.75)), ("BM11", (1.5,)), ("BM15", (1.5,))])
def test_presence_not_count(name, params):
    model, _ = fit(name, [["a", "a", "b"], ["a", "c", "d"]], params)
    assert_same(model.tf["a"], [1.0, 1.0])
    assert_same(model.tf["b"], [1.0, 0.0])


def test_bm15_weights_ignore_k():
    for k in (0.3, 1.5, 7.0):
        model, _ = fit("BM15", CORPUS_3, (k,))
        assert all(value in (0.0, 1.0) for column in model.tf.values() for value in column)


@pytest.mark.parametrize("name, params", [
    ("BM25", (0.0, 0.75)), ("BM11", (0.0,)), ("BM15", (0.0,)), ("BM25Plus", (0.0, 0.75, 1.0)),
])
def test_k_zero_makes_absent_entries_nan(name, params):
    model, _ = fit(name, CORPUS_3, params)
    column = model.tf["a"]
    assert math.isnan(column[2]) and not math.isnan(column[0])


def test_bm25l_k_zero_gives_one():
    model, _ = fit("BM25L", CORPUS_3, (0.0, 0.75, 1.0))
    assert_same(model.tf["a"], [1.0, 1.0, 1.0])


@pytest.mark.parametrize("name, params", [
    ("BM25", (1.5, 1.0)), ("BM11", (1.5,)), ("TFIDF", ()),
    ("BM25L", (1.5, 1.0, 1.0)), ("BM25Plus", (1.5, 1.0, 1.0)),
])
def test_empty_document_weights_are_nan(name, params):
    model, _ = fit(name, [["a", "b"], [], ["a"]], params)
    assert all(math.isnan(column[1]) for column in model.tf.values())
    scores = model.get_scores([["a"], ["zz"]])
    assert math.isnan(scores[0][1]) and scores[1] == [0.0, 0.0, 0.0]
    assert model.get_topk([["a"]], 3)[1][0][-1] == 1


@pytest.mark.parametrize("name", ["BM25", "BM11", "BM15", "BM25L", "BM25Plus"])
def test_many_empty_documents(name):
    corpus = [["a", "b"], ["b", "c"]] + [[]] * 3000 + [["a"]]
    model, ref = fit(name, corpus, None)
    assert_same(model.tf, ref.tf)
    assert_same(model.get_topk([["a", "c"]], 5), ref.get_topk([["a", "c"]], 5))


def test_tfidf_worked_example():
    model, _ = fit("TFIDF", [["a", "b"], ["a"]], ())
    assert model.doc_n == 2
    assert_same(model.df, {"a": 2.0, "b": 1.0})
    assert_same(model.idf, {"a": math.log(2) - math.log(3), "b": 0.0})
    assert_same(model.tf, {"a": [0.5, 1.0], "b": [0.5, 0.0]})
    model, _ = fit("TFIDF", [["a", "b"], ["a", "a"]], ())
    assert_same(model.tf["a"], [0.5, 0.5])


def test_tfidf_manual_order_is_free():
    corpus = [["a", "b"], ["a"], [], ["c", "a"]]
    fitted = rankvane.TFIDF()
    fitted.set_model(corpus)
    swapped = rankvane.TFIDF()
    swapped.init(corpus)
    swapped.set_tf()
    swapped.set_idf()
    assert_same({"tf": swapped.tf, "idf": swapped.idf}, {"tf": fitted.tf, "idf": fitted.idf})


@pytest.mark.parametrize("name", TABLE_MODELS)
def test_empty_corpus(name):
    model, _ = fit(name, [], None if TABLE_MODELS[name] else ())
    assert model.doc_n == 0 and model.df == {} and model.tf == {} and model.idf == {}
    assert model.get_scores([["a"]]) == [[]]
    assert model.get_topk([["a"]], 0) == ([[]], [[]])


@pytest.mark.parametrize("name, args, stored", [
    ("BM25", {}, {"k": 1.5, "b": 0.75}),
    ("BM25", {"b": 0.5}, {"k": 1.5, "b": 0.5}),
    ("BM25", {"k": 2, "b": True}, {"k": 2.0, "b": 1.0}),
    ("BM11", {"k": 0.25}, {"k": 0.25}),
    ("BM15", {}, {"k": 1.5}),
    ("BM25L", {"delta": 0.5}, {"k": 1.5, "b": 0.75, "delta": 0.5}),
    ("BM25Plus", {"k": 1.0, "b": 0.0, "delta": 2.0}, {"k": 1.0, "b": 0.0, "delta": 2.0}),
])
def test_set_model_stores_parameters(name, args, stored):
    model = getattr(rankvane, name)()
    assert {key: getattr(model, key) for key in stored} == {key: 0.0 for key in stored}
    model.set_model(corpus=CORPUS_3, **args)
    assert_same({key: getattr(model, key) for key in stored}, stored)
    ref = REFERENCES[name]()
    ref.set_model(CORPUS_3, *[stored[key] for key in ref.parameters])
    assert_same(model.tf, ref.tf)


def test_bm25plus_with_zero_delta_is_bm25():
    plus, _ = fit("BM25Plus", CORPUS_3, (1.2, 0.3, 0.0))
    bm25, _ = fit("BM25", CORPUS_3, (1.2, 0.3))
    assert_same(plus.tf, bm25.tf)


def test_bm25_family_scores_by_idf_times_weight():
    model, _ = fit("BM25", CORPUS_3, None)
    scores = model.get_scores([["a", "e"]])[0]
    expected = [0.0] * 3
    for term in ("a", "e"):
        for i in range(3):
            expected[i] = model.tf[term][i] * (ln(4.0) - ln(model.df[term] + 0.5)) + expected[i]
    assert_same(scores, expected)
