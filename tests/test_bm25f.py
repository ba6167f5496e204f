"""BM25F: per-field statistics, field-weighted saturation and record retrieval."""

import math

import pytest
from hypothesis import given, strategies as st

import rankvane
import rankvane_ext
from reference import RefBM25F, assert_same, assert_same_state, ln
from strategies import field_corpora, parameters, queries, wild_parameters

vectors = st.lists(parameters, max_size=5)
settings_ = st.one_of(st.none(), st.tuples(wild_parameters, vectors, vectors))
N_MESSAGE = "Parameter 'n' exceeds the document length."


def fit(corpus, params):
    model, ref = rankvane.BM25F(), RefBM25F()
    if params is None:
        model.set_model(corpus)
        ref.set_model(corpus, *ref.defaults)
    else:
        model.set_model(corpus, *params)
        ref.set_model(corpus, *params)
    return model, ref


def records(n):
    return [{"title": f"t{i}", "body": f"b{i}"} if i % 3 else {} for i in range(n)]


@given(corpus=field_corpora(), params=settings_, batch=queries, data=st.data())
def test_fit_matches_reference(corpus, params, batch, data):
    model, ref = fit(corpus, params)
    assert_same_state(model, ref)
    doc_n = model.doc_n
    n = data.draw(st.integers(0, doc_n), label="n")
    assert_same(model.get_scores(batch), ref.get_scores(batch), "scores")
    assert_same(model.get_topk(batch, n), ref.get_topk(batch, n), "topk")
    docs = records(doc_n + 2)
    assert_same(model.get_topk_docs(batch, docs, n), ref.get_topk_docs(batch, docs, n), "records")


@given(first=field_corpora(), corpus=field_corpora(), first_params=settings_, params=settings_)
def test_refit_equals_fit_of_a_new_object(first, corpus, first_params, params):
    model, _ = fit(first, first_params)
    if params is None:
        model.set_model(corpus)
    else:
        model.set_model(corpus, *params)
    _, ref = fit(corpus, params)
    assert_same_state(model, ref)


@given(corpus=field_corpora(), params=settings_, data=st.data())
def test_set_tf_replaces_the_weights(corpus, params, data):
    model, ref = fit(corpus, params)
    fields = len(model.b)
    field_n = data.draw(st.integers(0, fields), label="field_n")
    k = data.draw(wild_parameters, label="k")
    b = data.draw(st.lists(parameters, min_size=field_n, max_size=field_n + 2), label="b")
    w = data.draw(st.lists(parameters, min_size=field_n, max_size=field_n + 2), label="w")
    model.set_tf(field_n, k, b, w)
    ref.set_tf(field_n, k, b, w)
    assert_same_state(model, ref)
    # Idempotent: re-weighting twice with the same values is re-weighting once.
    model.set_tf(field_n, k, b, w)
    assert_same_state(model, ref)
    # The parameters of the fit stay stored.
    assert_same((model.k, model.b, model.w), (ref.k, ref.b, ref.w))


def test_set_tf_restores_the_fitted_table():
    corpus = [[["a", "b"], ["b"], []], [["c"], ["a", "a"], ["b"]]]
    model, _ = fit(corpus, None)
    fitted = model.tf
    model.set_tf(2, 0.5, [0.1, 0.9], [1.0, 5.0])
    model.set_tf(2, 1.5, [0.75, 0.75], [3.0, 1.0])
    assert_same(model.tf, fitted)


@pytest.mark.parametrize("field_n, b, w", [
    (3, [0.75] * 3, [1.0] * 3),     # more fields than stored
    (2, [0.75], [1.0, 1.0]),        # b too short
    (2, [0.75, 0.75], [1.0]),       # w too short
    (2**64 - 1, [0.75] * 2, [1.0] * 2),
])
def test_set_tf_refuses_what_it_cannot_cover(field_n, b, w):
    model, _ = fit([[["a"], ["b"]], [["b"], ["c"]]], None)
    before = model.tf
    with pytest.raises(ValueError):
        model.set_tf(field_n, 1.5, b, w)
    assert_same(model.tf, before)


@pytest.mark.parametrize("attribute", ["field_dl", "field_freq"])
def test_set_tf_refuses_field_tables_shorter_than_doc_n(attribute):
    model, _ = fit([[["a"], ["b"], ["a"]], [["b"], ["c"], []]], None)
    before = model.tf
    value = getattr(model, attribute)
    value[1] = value[1][:2]
    setattr(model, attribute, value)
    with pytest.raises(ValueError):
        model.set_tf(2, 1.5, [0.75, 0.75], [3.0, 1.0])
    assert_same(model.tf, before)


@pytest.mark.parametrize("corpus, field, count", [
    ([[["a"], ["b"]], [["a"]]], 1, 1),
    ([[["a"]], [["a"], ["b"]]], 1, 2),
    ([[], [["a"]]], 1, 1),
    ([[["a"]], [["b"]], [[], [], []]], 2, 3),
])
def test_fields_of_unequal_length_are_value_error(corpus, field, count):
    model, _ = fit([[["x"], ["y"]]], None)
    before = {name: getattr(model, name) for name in RefBM25F.own_attributes + RefBM25F.base_attributes}
    with pytest.raises(ValueError) as raised:
        model.set_model(corpus)
    # The message says which field and how many documents it holds.
    assert str(field) in str(raised.value) and str(count) in str(raised.value)
    assert_same({name: getattr(model, name) for name in before}, before)


@pytest.mark.parametrize("fields, b, w", [
    (1, [0.75], [3.0]),
    (2, [0.75, 0.75], [3.0, 1.0]),
    (3, [0.75, 0.75, 0.75], [3.0, 1.0, 1.0]),
    (0, [], []),
])
def test_default_vectors_are_cut_or_padded(fields, b, w):
    model, _ = fit([[["a"], ["b", "a"]]] * fields, None)
    assert_same((model.k, model.b, model.w), (1.5, b, w))
    model, _ = fit([[["a"], ["b", "a"]]] * fields, (2.0, [0.1, 0.2, 0.3, 0.4, 0.5], []))
    assert_same((model.b, model.w), ([0.1, 0.2, 0.3, 0.4, 0.5][:fields], [1.0] * fields))


def test_empty_corpus():
    model, _ = fit([], None)
    assert (model.doc_n, model.b, model.w, model.tf, model.idf, model.total_df) == (0, [], [], {}, {}, {})
    assert model.get_topk_docs([["a"]], [], 0) == [[]]
    with pytest.raises(IndexError, match=N_MESSAGE):
        model.get_topk_docs([["a"]], [])


def test_worked_numbers():
    corpus = [
        [["a", "b"], ["c", "d"]],          # title
        [["x", "b"], ["a", "b", "c"]],     # body
    ]
    model, _ = fit(corpus, None)
    assert_same(model.total_df, {"a": 2.0, "b": 2.0, "c": 2.0, "d": 1.0, "x": 1.0})
    assert_same(model.idf["d"], ln(3.0) - ln(1.5))
    assert_same(model.idf["a"], ln(3.0) - ln(2.5))
    assert model.field_dl == [[2, 2], [2, 3]]
    assert_same(model.field_avgdl, [2.0, 2.5])
    # "d" only in document 1's title, of average length: S = 3.0.
    assert_same(model.tf["d"], [0.0, 2.5 * 3.0 / 4.5])
    assert model.tf["d"][1] == pytest.approx(1.6667, abs=1e-4)
    assert model.dl == [] and model.df == {} and model.freq == [] and model.avgdl == 0.0
    assert model.doc_n == 2
    assert not hasattr(model, "field_df")


def test_repeated_token_weighs_as_one():
    once, _ = fit([[["a", "b"], ["c", "d"]]], None)
    twice, _ = fit([[["a", "a"], ["c", "d"]]], None)
    assert_same(once.tf["a"], twice.tf["a"])


def test_record_retrieval():
    model, _ = fit([[["a"], ["b"], ["a", "b"], []], [["c"], [], ["a"], ["b"]]], None)
    docs = [{"title": "zero"}, {}, {"x": "y", "é": "日本"}, {"title": "three"}, {"unused": "4"}]
    scores, indices = model.get_topk([["a"], ["none"]], 3)
    assert model.get_topk_docs([["a"], ["none"]], docs, 3) == [[docs[i] for i in idx] for idx in indices]
    assert indices[1] == [0, 1, 2]
    assert model.get_topk_docs([["a"]], docs, 0) == [[]]
    assert model.get_topk_docs([], docs, 2) == []
    assert (model.get_topk_docs(queries=[["b"]], docs=docs, n=4)
            == [[docs[i] for i in model.get_topk([["b"]], 4)[1][0]]])
    with pytest.raises(IndexError, match=N_MESSAGE):
        model.get_topk_docs([["a"]], docs, 5)
    with pytest.raises(IndexError):
        model.get_topk_docs([["none"]], docs[:1], 2)
    # The records are copies.
    result = model.get_topk_docs([["none"]], docs, 1)
    result[0][0]["title"] = "changed"
    assert docs[0] == {"title": "zero"}


def test_base_record_forms():
    model, _ = fit([[["a"], ["b"]]], None)
    with pytest.raises(TypeError):
        model.get_topk_docs([["a"]], ["one", "two"], 1)
    assert rankvane.Base.get_topk_docs(model, [["a"]], ["one", "two"], 1) == [["one"]]
    # init keeps Base's corpus type on BM25F.
    model.init([["a", "b"], ["b"]])
    assert model.doc_n == 2 and model.dl == [2, 1]


@st.composite
def field_tables(draw):
    """Per-field tables no corpus produces, as a model file can hold them."""
    doc_n = draw(st.integers(0, 6))
    fields = draw(st.integers(0, 3))
    terms = st.sampled_from(["a", "b", "", "é", "zz"])
    # Counts of 0 and past two bytes too, which weigh apart from the small ones.
    counts = st.dictionaries(terms, st.one_of(st.integers(0, 3), st.just(70000)), max_size=3)
    content = {
        "k": draw(wild_parameters),
        "b": draw(st.lists(parameters, min_size=fields, max_size=fields)),
        "w": draw(st.lists(parameters, min_size=fields, max_size=fields)),
        "doc_n": doc_n,
        "field_dl": [draw(st.lists(st.integers(0, 9), min_size=doc_n, max_size=doc_n + 2))
                     for _ in range(fields)],
        "field_avgdl": draw(st.lists(st.one_of(st.sampled_from([0.0, math.nan, math.inf]), st.floats(0.1, 9)),
                                     min_size=fields, max_size=fields)),
        "field_freq": [draw(st.lists(counts, min_size=doc_n, max_size=doc_n + 1)) for _ in range(fields)],
        "field_df": [draw(st.dictionaries(terms, parameters, max_size=4)) for _ in range(fields)],
        "total_df": draw(st.dictionaries(terms, parameters, max_size=4)),
        "tf": {term: [draw(parameters)] * (doc_n + draw(st.integers(0, 1)))
               for term in draw(st.lists(terms, unique=True, max_size=3))},
        "idf": draw(st.dictionaries(terms, parameters, max_size=4)),
    }
    return content


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@given(content=field_tables(), batch=queries, data=st.data())
def test_loaded_field_tables_weight_like_the_dense_evaluation(counts, content, batch, data, tmp_path_factory):
    import pickle
    path = str(tmp_path_factory.mktemp("bm25f") / "model.pkl")
    with open(path, "wb") as file:
        # The file says whether the weights read counts.
        pickle.dump(dict(content, counts=True) if counts else content, file)
    model, ref = rankvane_ext.BM25F(), RefBM25F()
    ref.counts = counts
    model.load_model(path)
    for key, value in content.items():
        setattr(ref, key, value)
    assert_same_state(model, ref)
    fields = len(content["b"])
    field_n = data.draw(st.integers(0, fields), label="field_n")
    k = data.draw(wild_parameters, label="k")
    model.set_tf(field_n, k, content["b"], content["w"])
    ref.set_tf(field_n, k, content["b"], content["w"])
    model.set_idf()
    ref.set_idf()
    assert_same_state(model, ref)
    assert_same(model.get_scores(batch), ref.get_scores(batch), "scores")
