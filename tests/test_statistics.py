"""Corpus statistics (init) and the default inverse document frequencies."""

import math

import pytest
from hypothesis import given, strategies as st

import rankvane
from reference import RefBase, assert_same, assert_same_state, ln
from strategies import corpora, any_float, query_tokens


@given(corpus=corpora)
def test_init_and_set_idf_match_reference(corpus):
    model, ref = rankvane.Base(), RefBase()
    model.init(corpus)
    ref.init(corpus)
    assert_same_state(model, ref)
    model.set_idf()
    ref.set_idf()
    assert_same_state(model, ref)


@given(first=corpora, second=corpora)
def test_repeated_init_starts_from_empty_statistics(first, second):
    model = rankvane.Base()
    model.init(first)
    model.tf = {"kept": [1.0]}
    model.idf = {"kept": 2.0}
    model.init(second)
    ref = RefBase()
    ref.init(second)
    ref.tf = {"kept": [1.0]}
    ref.idf = {"kept": 2.0}
    assert_same_state(model, ref)


def test_worked_example():
    model = rankvane.Base()
    model.init([["a", "b", "a"], ["b"]])
    assert model.doc_n == 2
    assert model.dl == [3, 1]
    assert model.freq == [{"a": 2, "b": 1}, {"b": 1}]
    assert_same(model.df, {"a": 1.0, "b": 2.0})
    assert_same(model.avgdl, 2.0)
    assert model.idf == {} and model.tf == {}
    model.set_idf()
    assert_same(model.idf, {"a": math.log(3) - math.log(1.5), "b": math.log(3) - math.log(2.5)})
    assert model.idf["a"] == pytest.approx(0.6931471806)
    assert model.idf["b"] == pytest.approx(0.1823215568)


def test_idf_of_rare_and_common_terms():
    model = rankvane.Base()
    model.init([["rare", "all"], ["all"], ["all"]])
    model.set_idf()
    assert model.idf["rare"] == pytest.approx(0.9808292530)
    assert model.idf["all"] == pytest.approx(0.1335313926)
    assert model.idf["all"] > 0


@pytest.mark.parametrize("corpus, doc_n, dl, freq, df, avgdl", [
    ([], 0, [], [], {}, math.nan),
    ([[]], 1, [0], [{}], {}, 0.0),
    ([[""], ["", ""]], 2, [1, 2], [{"": 1}, {"": 2}], {"": 2.0}, 1.5),
    ([["é", "e", "E"]], 1, [3], [{"é": 1, "e": 1, "E": 1}], {"é": 1.0, "e": 1.0, "E": 1.0}, 3.0),
])
def test_init_edge_cases(corpus, doc_n, dl, freq, df, avgdl):
    model = rankvane.Base()
    model.init(corpus)
    assert_same({"doc_n": model.doc_n, "dl": model.dl, "freq": model.freq,
                 "df": model.df, "avgdl": model.avgdl},
                {"doc_n": doc_n, "dl": dl, "freq": freq, "df": df, "avgdl": avgdl})


def test_set_idf_with_assigned_df_on_empty_model():
    model = rankvane.Base()
    model.df = {"x": 0.0}
    model.set_idf()
    assert_same(model.idf, {"x": math.log(1) - math.log(0.5)})


def test_set_idf_keeps_entries_of_other_terms():
    model = rankvane.Base()
    model.idf = {"gone": -3.25}
    model.init([["a"]])
    model.set_idf()
    assert_same(model.idf, {"gone": -3.25, "a": ln(2.0) - ln(1.5)})


@given(doc_n=st.integers(0, 30),
       df=st.dictionaries(query_tokens, any_float, max_size=6),
       idf=st.dictionaries(query_tokens, any_float, max_size=6))
def test_set_idf_on_assigned_tables(doc_n, df, idf):
    # Any stored frequency, negative, zero, infinite or NaN, follows the
    # logarithms through; other idf keys survive.
    model, ref = rankvane.Base(), RefBase()
    for target in (model, ref):
        target.doc_n = doc_n
        target.df = dict(df)
        target.idf = dict(idf)
    model.set_idf()
    ref.set_idf()
    assert_same(model.idf, ref.idf, "idf")


def test_base_virtual_operations_do_nothing(tmp_path):
    model = rankvane.Base()
    model.init([["a", "b"], ["b"]])
    model.set_idf()
    model.tf = {"a": [1.0, 0.0]}
    before = {name: getattr(model, name) for name in RefBase.base_attributes}
    path = tmp_path / "model.pkl"
    assert model.set_tf(1.2, 0.75) is None
    assert model.set_model([["x"]], 1.2, 0.75) is None
    assert model.save_model(str(path)) is None
    assert model.load_model(str(tmp_path / "missing.pkl")) is None
    assert not path.exists()
    assert list(tmp_path.iterdir()) == []
    assert_same({name: getattr(model, name) for name in RefBase.base_attributes}, before)
