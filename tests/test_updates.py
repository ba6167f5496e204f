"""add_documents and delete_documents of the rankvane_ext classes: after any
sequence of updates a model equals, bit for bit, a fresh fit of its class,
parameters and options on its current documents; bad indices change nothing."""

import numpy as np
import pytest
from hypothesis import given, strategies as st

import rankvane_ext
from reference import REFERENCES, assert_same, module_state
from strategies import parameters, queries
from test_counts import WEIGHTED, repeating_documents, weighting_arguments
from test_topn_paths import make_corpus, make_fields

ANALYZER = rankvane_ext.Analyzer("english")
WORDS = ["the", "running", "runs", "Cat", "cats", "dog", "é", "日本語", "x"]
texts = st.lists(st.sampled_from(WORDS), max_size=6).map(" ".join)


def documents_of(analyzer):
    return texts if analyzer else repeating_documents


def field_major(name, docs, field_n):
    """set_model's corpus from a list of documents (per field for BM25F)."""
    if name != "BM25F":
        return list(docs)
    return [[doc[f] for doc in docs] for f in range(field_n)]


def fitted(name, counts, analyzer, docs, args, field_n):
    model = getattr(rankvane_ext, name)(counts=counts, analyzer=analyzer)
    model.set_model(field_major(name, docs, field_n), *args)
    return model


def assert_same_model(name, model, fresh, query_batch):
    assert_same(module_state(model, REFERENCES[name]()), module_state(fresh, REFERENCES[name]()), "state")
    assert_same(model.get_scores(query_batch), fresh.get_scores(query_batch), "scores")
    # Every other document allowed: a filter walks the edited postings too.
    allow = np.arange(fresh.doc_n) % 2 == 0
    for n in sorted({min(1, fresh.doc_n), fresh.doc_n}):
        assert_same(model.get_topk(query_batch, n), fresh.get_topk(query_batch, n), f"top {n}")
        assert_same(model.get_topk(query_batch, n, allow=allow), fresh.get_topk(query_batch, n, allow=allow),
                    f"filtered top {n}")
        assert_same([a.tolist() for a in rankvane_ext.topk_arrays(model, query_batch, n)],
                    [a.tolist() for a in rankvane_ext.topk_arrays(fresh, query_batch, n)], f"top {n} arrays")


@st.composite
def update_case(draw, name, analyzer):
    """Documents, weighting arguments, field count and a sequence of updates:
    ("add", documents) or ("delete", indices in drawn order)."""
    field_n = draw(st.integers(1, 3)) if name == "BM25F" else 1
    document = documents_of(analyzer)
    if name == "BM25F":
        document = st.tuples(*[document] * field_n)
    docs = draw(st.lists(document, max_size=8))
    args = draw(weighting_arguments(name, field_major(name, docs, field_n) if name == "BM25F" else docs))
    steps = []
    size = len(docs)
    for _ in range(draw(st.integers(1, 4))):
        if size and draw(st.booleans()):
            indices = draw(st.lists(st.integers(0, size - 1), unique=True, max_size=size))
            steps.append(("delete", indices))
            size -= len(indices)
        else:
            added = draw(st.lists(document, max_size=5))
            steps.append(("add", added))
            size += len(added)
    return docs, args, field_n, steps


def apply(name, model, docs, steps, field_n):
    """Runs the updates on the model and on the list of documents."""
    docs = list(docs)
    for kind, value in steps:
        if kind == "add":
            added = model.add_documents(field_major(name, value, field_n))
            assert added == range(len(docs), len(docs) + len(value))
            docs.extend(value)
        else:
            assert model.delete_documents(value) is None
            docs = [doc for i, doc in enumerate(docs) if i not in set(value)]
    return docs


@pytest.mark.parametrize("analyzer", [None, ANALYZER], ids=["tokens", "texts"])
@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name", WEIGHTED)
@given(data=st.data())
def test_updates_equal_a_fresh_fit(name, counts, analyzer, data):
    docs, args, field_n, steps = data.draw(update_case(name, analyzer))
    model = fitted(name, counts, analyzer, docs, args, field_n)
    current = apply(name, model, docs, steps, field_n)
    fresh = fitted(name, counts, analyzer, current, args, field_n)
    query_batch = data.draw(st.lists(texts, max_size=3)) if analyzer else data.draw(queries)
    assert_same_model(name, model, fresh, query_batch)


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name", WEIGHTED)
def test_updated_models_prune_as_a_fresh_fit(name, counts):
    """A corpus large enough to prune: an update edits the rank index and the
    block maxima that the pruning strategies read, and top-10 (pruned) and
    top-30 (not), filtered or not, must equal a fresh fit's. tests/core forces
    each strategy on updated models."""
    corpus, batch = make_fields(5, 1500, 200) if name == "BM25F" else make_corpus(5, 1500, 200, False)
    docs = list(zip(*corpus)) if name == "BM25F" else corpus
    field_n = 2 if name == "BM25F" else 1
    args = plain_arguments(name, field_n)
    model = fitted(name, counts, None, docs[:1400], args, field_n)
    steps = [("add", docs[1400:]), ("delete", list(range(0, 1500, 17))), ("add", docs[:40])]
    current = apply(name, model, docs[:1400], steps, field_n)
    fresh = fitted(name, counts, None, current, args, field_n)
    allow = np.arange(fresh.doc_n) % 3 != 0
    for n in (10, 30):
        assert_same(model.get_topk(batch, n), fresh.get_topk(batch, n), f"top {n}")
        assert_same(model.get_topk(batch, n, allow=allow), fresh.get_topk(batch, n, allow=allow), f"filtered top {n}")


def plain_arguments(name, field_n):
    """set_model's usual weighting arguments."""
    if name == "BM25F":
        return 1.5, [0.75] * field_n, [2.0] * field_n
    if name == "BM25T":
        return 1.5, 0.75, 0.05, 10
    return (1.5, 0.75, 0.5)[:len(REFERENCES[name]().parameters) if name != "TFIDF" else 0]


@pytest.mark.parametrize("mmap", [False, True], ids=["loaded", "mapped"])
@pytest.mark.parametrize("name", WEIGHTED)
def test_loaded_and_mapped_models_update_and_leave_their_file_alone(name, mmap, tmp_path):
    field_n = 2 if name == "BM25F" else 1
    docs = [(["a", "b"], ["c"]), (["b"], []), ([], ["a", "a"])] if name == "BM25F" else [["a", "b"], ["b"], [], ["c", "a"]]
    args = plain_arguments(name, field_n)
    model = fitted(name, True, None, docs, args, field_n)
    path = str(tmp_path / "model.idx")
    rankvane_ext.save_index(model, path)
    before = open(path, "rb").read()
    loaded = rankvane_ext.load_index(path, mmap=mmap)
    steps = [("delete", [1]), ("add", docs[:2]), ("delete", [0, 3])]
    current = apply(name, loaded, docs, steps, field_n)
    assert_same_model(name, loaded, fitted(name, True, None, current, args, field_n), [["a"], ["b", "c"]])
    # The file, and a model mapped from it, still hold the documents saved.
    assert open(path, "rb").read() == before
    assert_same_model(name, rankvane_ext.load_index(path, mmap=True), model, [["a"], ["b", "c"]])


def small_bm25():
    model = rankvane_ext.BM25()
    model.set_model([["a", "b"], ["b"], ["c"]])
    return model


@pytest.mark.parametrize("indices, error", [
    ([3], IndexError),
    ([0, -1], IndexError),
    ([2**64], IndexError),
    ([1, 1], ValueError),
    ([np.int64(2), 2], ValueError),
    ([0, 1.0], TypeError),
    (["0"], TypeError),
    ([None], TypeError),
    (2, TypeError),
    ("0", TypeError),
])
def test_bad_indices_raise_before_anything_changes(indices, error):
    model = small_bm25()
    before = module_state(model, REFERENCES["BM25"]())
    with pytest.raises(error):
        model.delete_documents(indices)
    assert_same(module_state(model, REFERENCES["BM25"]()), before)


def test_numpy_indices_delete_like_ints():
    model = small_bm25()
    model.delete_documents(np.array([2, 0]))
    fresh = rankvane_ext.BM25()
    fresh.set_model([["b"]])
    assert_same_model("BM25", model, fresh, [["b"], ["a"]])


@pytest.mark.parametrize("spoil", [
    lambda model: setattr(model, "freq", []),
    lambda model: setattr(model, "dl", [2, 1]),
    lambda model: setattr(model, "dl", [2, 1, 5]),
    lambda model: setattr(model, "doc_n", 4),
    lambda model: setattr(model, "freq", [{"a": 2, "b": 1}, {"b": 1}, {"c": 1}]),
], ids=["no freq", "short dl", "dl against freq", "doc_n", "freq against dl"])
def test_a_model_without_its_fit_counts_refuses_updates(spoil):
    model = small_bm25()
    spoil(model)
    before = module_state(model, REFERENCES["BM25"]())
    with pytest.raises(ValueError, match="set_model"):
        model.add_documents([["a"]])
    with pytest.raises(ValueError, match="set_model"):
        model.delete_documents([0])
    assert_same(module_state(model, REFERENCES["BM25"]()), before)


def load_other_model(model, tmp_path):
    other = rankvane_ext.BM25()
    other.set_model([["b", "c"], ["c"], ["d", "a"]])
    other.save_model(str(tmp_path / "other.pkl"))
    model.load_model(str(tmp_path / "other.pkl"))


# An update edits what the last fit left; after tables are written or loaded
# over it, it must derive them again from the counts.
@pytest.mark.parametrize("rewrite, docs", [
    (lambda model, _: setattr(model, "df", {"a": 7.0}), [["a", "b"], ["b"], ["c"]]),
    (lambda model, _: setattr(model, "idf", {"b": 7.0}), [["a", "b"], ["b"], ["c"]]),
    (lambda model, _: setattr(model, "tf", {"a": [1.0, 2.0, 3.0]}), [["a", "b"], ["b"], ["c"]]),
    (load_other_model, [["b", "c"], ["c"], ["d", "a"]]),
], ids=["df", "idf", "tf", "load_model"])
def test_tables_written_over_a_fit_are_derived_again_by_updates(rewrite, docs, tmp_path):
    model = small_bm25()
    rewrite(model, tmp_path)
    current = apply("BM25", model, docs, [("add", [["a", "c"]]), ("delete", [1])], 1)
    assert_same_model("BM25", model, fitted("BM25", False, None, current, (1.5, 0.75), 1), [["a"], ["b", "c"]])


BM25F_DOCS = [(["a"], ["a", "b"]), (["b"], ["b"]), (["c"], [])]
# As many documents and entries per field as BM25F_DOCS, other terms: postings
# kept from the first would pass for the second's by their sizes.
BM25F_OTHER = [(["c"], ["b"]), (["a"], ["a", "c"]), (["b"], [])]


def bm25f_of(docs):
    return fitted("BM25F", False, None, docs, (), 2)


def copy_counts_of_other_bm25f(model, _):
    other = bm25f_of(BM25F_OTHER)
    model.field_freq = other.field_freq
    model.field_dl = other.field_dl
    model.doc_n = other.doc_n


def load_other_bm25f(model, tmp_path):
    bm25f_of(BM25F_OTHER).save_model(str(tmp_path / "other.pkl"))
    model.load_model(str(tmp_path / "other.pkl"))


# BM25F's updates edit each field's postings of the last fit: a table written
# over it, its own or the base class's, sends them back to the counts.
@pytest.mark.parametrize("rewrite, docs", [
    (lambda model, _: setattr(model, "total_df", {"a": 5.0}), BM25F_DOCS),
    (lambda model, _: setattr(model, "field_avgdl", [9.0, 9.0]), BM25F_DOCS),
    (lambda model, _: setattr(model, "idf", {"b": 7.0}), BM25F_DOCS),
    (copy_counts_of_other_bm25f, BM25F_OTHER),
    (load_other_bm25f, BM25F_OTHER),
], ids=["total_df", "field_avgdl", "idf", "field_freq", "load_model"])
def test_bm25f_tables_written_over_a_fit_are_derived_again_by_updates(rewrite, docs, tmp_path):
    model = bm25f_of(BM25F_DOCS)
    rewrite(model, tmp_path)
    current = apply("BM25F", model, docs, [("add", [(["a", "c"], ["d"])]), ("delete", [1])], 2)
    assert_same_model("BM25F", model, bm25f_of(current), [["a"], ["b", "c"], ["d"]])


@pytest.mark.parametrize("spoil", [
    lambda model: setattr(model, "field_dl", [[1, 1, 1], [2, 1, 5]]),
    lambda model: setattr(model, "field_freq", [[{"a": 1}, {"b": 1}, {"c": 1}], [{"a": 1}, {"b": 1}, {}]]),
], ids=["field_dl against field_freq", "field_freq against field_dl"])
def test_a_bm25f_without_its_fit_counts_refuses_updates(spoil):
    model = bm25f_of(BM25F_DOCS)
    spoil(model)
    before = module_state(model, REFERENCES["BM25F"]())
    with pytest.raises(ValueError, match="set_model"):
        model.add_documents([[["a"]], [["b"]]])
    with pytest.raises(ValueError, match="set_model"):
        model.delete_documents([0])
    assert_same(module_state(model, REFERENCES["BM25F"]()), before)


# Paths random sequences seldom take. With delta 2**53 BM25Plus rounds the
# saturated part to 0 or 2, so documents tie or not depending on avgdl: an
# update then reorders documents whose weights tied. And a term that every
# deleted document held leaves df, to come back with a later addition.
TIES = ("BM25Plus", (1.0, 1.0, 2.0**53))


@pytest.mark.parametrize("name, args, docs, steps", [
    (*TIES, [["a"] * 5, ["a"], ["a", "b", "c"]], [("add", [["b"] * 100])]),
    (*TIES, [["a"] * 5, ["a"], ["a", "b", "c"], ["b"] * 100], [("delete", [3])]),
    ("BM25", (1.5, 0.75), [["a", "b"], ["b"], ["c"]], [("delete", [0]), ("add", [["a"]]), ("delete", [0, 1, 2])]),
], ids=["ties broken by an addition", "ties made by a deletion", "a term leaves and returns"])
@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
def test_updates_that_reorder_documents_or_empty_terms(name, args, docs, steps, counts):
    model = fitted(name, counts, None, docs, args, 1)
    current = apply(name, model, docs, steps, 1)
    assert_same_model(name, model, fitted(name, counts, None, current, args, 1), [["a"], ["b", "a"], ["c"]])


@pytest.mark.parametrize("corpus, error", [
    ([[["a"]]], ValueError),
    ([[["a"]], [["b"], ["c"]]], ValueError),
    ([["a"], ["b"]], TypeError),
])
def test_bm25f_additions_need_one_list_per_field(corpus, error):
    model = rankvane_ext.BM25F()
    model.set_model([[["a"], ["b"]], [["c"], []]])
    before = module_state(model, REFERENCES["BM25F"]())
    with pytest.raises(error):
        model.add_documents(corpus)
    assert_same(module_state(model, REFERENCES["BM25F"]()), before)


def test_texts_need_a_model_with_an_analyzer():
    model = small_bm25()
    with pytest.raises(TypeError):
        model.add_documents(["a b"])
    analyzed = rankvane_ext.BM25(analyzer=ANALYZER)
    analyzed.set_model(["the cats", "a dog"])
    with pytest.raises(TypeError):
        analyzed.add_documents([["cat"]])
