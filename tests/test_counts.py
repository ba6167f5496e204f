"""The counts option of the rankvane_ext classes: weights that read a term's
number of occurrences, against the dense reference switched to counts, and
the option's way through model files and index files."""

import pickle

import pytest
from hypothesis import given, settings, strategies as st

import rankvane
import rankvane_ext
from index_file_tools import read_raw, write_raw
from reference import REFERENCES, assert_same, assert_same_state
from strategies import assigned_statistics, parameters, queries, wild_parameters
from test_persistence import RE_WEIGHT
from test_topn_paths import make_corpus, ranking

CLASSES = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
WEIGHTED = CLASSES[1:]

# Few tokens and longer documents, so that most documents repeat some term;
# a count past one byte (255) takes the store's wide path.
repeating_documents = st.one_of(
    st.lists(st.sampled_from(["a", "b", "c", "", "é"]), max_size=12),
    st.sampled_from([["a"] * 300 + ["b"], ["b"] * 2]),
)
repeating_corpora = st.one_of(
    st.lists(repeating_documents, max_size=6),
    st.lists(repeating_documents, min_size=17, max_size=22),
)


@st.composite
def fields_and_documents(draw):
    doc_n = draw(st.integers(0, 8))
    field_n = draw(st.integers(1, 3))
    return [draw(st.lists(repeating_documents, min_size=doc_n, max_size=doc_n)) for _ in range(field_n)]


@st.composite
def fit_arguments(draw, name, values=parameters):
    """The corpus, and set_model's arguments after it."""
    corpus = draw(fields_and_documents() if name == "BM25F" else repeating_corpora)
    return corpus, draw(weighting_arguments(name, corpus, values))


@st.composite
def weighting_arguments(draw, name, corpus, values=parameters):
    """The weighting parameters of set_model (set_tf's, but BM25F's field_n)."""
    if name == "BM25F":
        field_n = len(corpus)
        b = draw(st.lists(values, min_size=field_n, max_size=field_n))
        w = draw(st.lists(values, min_size=field_n, max_size=field_n))
        return draw(values), b, w
    if name == "BM25T":
        return (draw(values), draw(values), draw(st.sampled_from([0.05, 0.001, 0.5])),
                draw(st.integers(0, 30)))
    count = len(REFERENCES[name]().parameters) if name != "TFIDF" else 0
    return tuple(draw(values) for _ in range(count))


def counts_model(name, counts=True):
    return getattr(rankvane_ext, name)(counts=counts)


def fit_both(name, corpus, params):
    model, ref = counts_model(name), REFERENCES[name]()
    ref.counts = True
    model.set_model(corpus, *params)
    ref.set_model(corpus, *params)
    return model, ref


def check_ranking(model, ref, batch, n):
    assert_same(model.get_scores(batch), ref.get_scores(batch), "scores")
    assert_same(model.get_topk(batch, n), ref.get_topk(batch, n), "topk")
    docs = [f"doc-{i}" for i in range(model.doc_n)]
    if not isinstance(model, rankvane.BM25F):
        assert_same(model.get_topk_docs(batch, docs, n), ref.get_topk_docs(batch, docs, n), "docs")


# --- weights against the reference ---------------------------------------------

@pytest.mark.parametrize("name", WEIGHTED)
@given(batch=queries, data=st.data())
def test_counts_model_matches_the_reference_bit_for_bit(name, batch, data):
    corpus, params = data.draw(fit_arguments(name, wild_parameters), label="fit")
    model, ref = fit_both(name, corpus, params)
    assert_same_state(model, ref)
    check_ranking(model, ref, batch, data.draw(st.integers(0, model.doc_n), label="n"))
    assert_same_state(model, ref)


@pytest.mark.parametrize("name", WEIGHTED)
@given(batch=queries, data=st.data())
def test_counts_model_through_an_index_file_matches_the_reference(name, batch, data, tmp_path_factory):
    """Packed counts lists (TFIDF to BM25Plus) and stored weights (BM25T,
    BM25F, counts past 16 bits) written and read or mapped back."""
    corpus, params = data.draw(fit_arguments(name, wild_parameters), label="fit")
    model, ref = fit_both(name, corpus, params)
    path = str(tmp_path_factory.mktemp("files") / "model.idx")
    rankvane_ext.save_index(model, path)
    loaded = rankvane_ext.load_index(path, mmap=data.draw(st.booleans(), label="mmap"))
    assert_same_state(loaded, ref)
    check_ranking(loaded, ref, batch, data.draw(st.integers(0, loaded.doc_n), label="n"))


@pytest.mark.parametrize("name", WEIGHTED)
@given(batch=queries, data=st.data())
def test_set_tf_reweights_with_counts(name, batch, data):
    corpus, params = data.draw(fit_arguments(name), label="fit")
    model, ref = fit_both(name, corpus, params)
    again = data.draw(weighting_arguments(name, corpus, wild_parameters), label="set_tf")
    if name == "BM25F":
        again = (len(corpus),) + again
    model.set_tf(*again)
    ref.set_tf(*again)
    assert_same_state(model, ref)
    check_ranking(model, ref, batch, min(2, model.doc_n))


@pytest.mark.parametrize("name", WEIGHTED)
@given(batch=queries, data=st.data())
def test_without_counts_the_class_is_the_rankvane_class(name, batch, data):
    corpus, params = data.draw(fit_arguments(name), label="fit")
    ext, plain = counts_model(name, counts=False), getattr(rankvane, name)()
    for model in (ext, plain):
        model.set_model(corpus, *params)
    assert_same(ext.tf, plain.tf, "tf")
    assert_same(ext.idf, plain.idf, "idf")
    assert_same(ext.get_scores(batch), plain.get_scores(batch), "scores")
    assert_same(ext.get_topk(batch, min(3, ext.doc_n)), plain.get_topk(batch, min(3, plain.doc_n)), "topk")
    assert_same(rankvane_ext.BM25().tf, rankvane.BM25().tf)


def counts_models_from(name, stats, params):
    """A counts model and the counts reference, both given `stats` as
    attributes, then set_idf() and set_tf(*params)."""
    model, ref = counts_model(name), REFERENCES[name]()
    ref.counts = True
    for target in (model, ref):
        for attribute, value in stats.items():
            setattr(target, attribute, value)
        target.set_idf()
        target.set_tf(*params)
    return model, ref


@pytest.mark.parametrize("name", ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"])
@given(stats=assigned_statistics(), batch=queries, data=st.data())
def test_counts_on_assigned_statistics(name, stats, batch, data):
    # Counts of 0, terms of freq missing from df and the reverse, any avgdl.
    params = data.draw(weighting_arguments(name, [], wild_parameters), label="params")
    model, ref = counts_models_from(name, stats, params)
    assert_same_state(model, ref)
    check_ranking(model, ref, batch, min(1, stats["doc_n"]))


@pytest.mark.parametrize("name", ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"])
@pytest.mark.parametrize("count", [0, 254, 255, 65535, 65536, 2**32, 2**53 + 1, 2**64 - 1])
def test_counts_past_the_small_store(name, count):
    # Wide counts live apart from the one-byte ones; weights computed from
    # two-byte counts give way to stored ones past 65535; and a count above
    # 2**53 enters the formulas rounded, as Python's float() rounds it.
    stats = dict(doc_n=3, dl=[4, 1, 7], avgdl=4.0, df={"a": 2.0, "b": 1.0},
                 freq=[{"a": count, "b": 1}, {}, {"a": 3}])
    params = {"TFIDF": (), "BM25": (1.5, 0.75), "BM11": (1.5,), "BM15": (1.5,), "BM25L": (1.5, 0.75, 1.0),
              "BM25Plus": (1.5, 0.75, 1.0), "BM25T": (1.5, 0.75, 0.05, 100)}[name]
    model, ref = counts_models_from(name, stats, params)
    assert_same_state(model, ref)
    check_ranking(model, ref, [["a"], ["b", "a"]], 2)


def test_a_count_changes_the_weight_and_nothing_else():
    corpus = [["a", "a", "a", "b"], ["a", "b", "c", "d"], ["c"]]
    presence, counts = counts_model("BM25", False), counts_model("BM25")
    presence.set_model(corpus)
    counts.set_model(corpus)
    assert counts.tf["a"][0] > presence.tf["a"][0]
    assert counts.tf["a"][1:] == presence.tf["a"][1:]
    assert counts.df == presence.df and counts.idf == presence.idf
    assert counts.get_topk([["a"]], 1)[1] == [[0]]


# --- the option itself ------------------------------------------------------------

@pytest.mark.parametrize("name", CLASSES)
def test_option_is_keyword_only_and_read_only(name):
    cls = getattr(rankvane_ext, name)
    assert issubclass(cls, getattr(rankvane, name))
    assert cls().counts is False and cls(counts=True).counts is True
    with pytest.raises(TypeError):
        cls(True)
    with pytest.raises(AttributeError):
        cls().counts = True
    assert not hasattr(getattr(rankvane, name)(), "counts")


# --- top-n on counts models -----------------------------------------------------

@pytest.mark.parametrize("name, params", [("BM25", {}), ("BM25", {"k": 0.0}), ("TFIDF", {}), ("BM25L", {}),
                                          ("BM25Plus", {"delta": 0.5}), ("BM25T", {})])
@settings(max_examples=3, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), vocabulary=st.sampled_from([20, 200]))
def test_top_n_agrees_with_a_full_sort(name, params, seed, vocabulary):
    """Lists and arrays, at n that prunes (block-max where the class prunes)
    and n that does not; tests/core runs each strategy forced on counts
    models of every class."""
    corpus, batch = make_corpus(seed, 1200, vocabulary, equal_lengths=False)
    model = counts_model(name)
    model.set_model(corpus, **params)
    all_scores = model.get_scores(batch)
    orders = [ranking(scores, 40) for scores in all_scores]
    for n in (1, 10, 40):
        tops = model.get_topk(batch, n)
        arrays = rankvane_ext.topk_arrays(model, batch, n)
        for q, scores in enumerate(all_scores):
            expected = orders[q][:n]
            assert tops[1][q] == expected == arrays[1][q].tolist(), (batch[q], n)
            assert_same(tops[0][q], [scores[i] for i in expected])
            assert_same(arrays[0][q].tolist(), [scores[i] for i in expected])


# --- model files ------------------------------------------------------------------

def fitted(name, counts=True):
    model = counts_model(name, counts)
    if name == "BM25F":
        model.set_model([[["a", "a", "b"], ["b"], []], [["c", "a", "a"], [], ["a"]]])
    elif name == "Base":
        model.init([["a", "a", "b"], ["b"]])
    else:
        model.set_model([["a", "a", "b"], ["b", "c", "c", "c"], [], ["a"]])
    return model


def state(model):
    # TF-IDF files hold no avgdl; the options are rankvane_ext's alone.
    skipped = {"counts", "analyzer", "avgdl"} if isinstance(model, rankvane.TFIDF) else {"counts", "analyzer"}
    names = [n for n in dir(model) if not n.startswith("_") and n not in skipped and not callable(getattr(model, n))]
    return {n: getattr(model, n) for n in names}


@pytest.mark.parametrize("name", WEIGHTED)
def test_model_file_ends_with_the_counts_key(name, tmp_path):
    path = tmp_path / "model.pkl"
    fitted(name).save_model(str(path))
    with_counts = pickle.loads(path.read_bytes())
    fitted(name, counts=False).save_model(str(path))
    without = pickle.loads(path.read_bytes())
    assert list(with_counts) == list(without) + ["counts"]
    assert with_counts["counts"] is True


@pytest.mark.parametrize("name", WEIGHTED)
def test_model_file_round_trip_restores_the_option(name, tmp_path):
    path = str(tmp_path / "model.pkl")
    fitted(name).save_model(path)
    for loaded_counts in (False, True):
        model = fitted(name)
        loaded = counts_model(name, loaded_counts)
        loaded.load_model(path)
        assert loaded.counts is True
        assert_same(state(loaded), state(model))
        # Re-weighting after the load reads counts again.
        params = RE_WEIGHT[name]
        loaded.set_tf(*params)
        model.set_tf(*params)
        assert_same(loaded.tf, model.tf)


@pytest.mark.parametrize("name", WEIGHTED)
def test_presence_file_loads_as_presence(name, tmp_path):
    path = str(tmp_path / "model.pkl")
    fitted(name, counts=False).save_model(path)
    loaded = counts_model(name, counts=True)
    loaded.load_model(path)
    assert loaded.counts is False


@pytest.mark.parametrize("name", WEIGHTED)
def test_counts_file_into_a_rankvane_model_keeps_the_saved_weights(name, tmp_path):
    path = str(tmp_path / "model.pkl")
    model = fitted(name)
    model.save_model(path)
    plain = getattr(rankvane, name)()
    plain.load_model(path)
    assert_same(state(plain), state(model))
    assert_same(plain.get_scores([["a", "c"]]), model.get_scores([["a", "c"]]))


@pytest.mark.parametrize("value", [1, "yes", None])
def test_counts_key_of_another_type_is_refused(value, tmp_path):
    path = tmp_path / "model.pkl"
    fitted("BM25").save_model(str(path))
    contents = pickle.loads(path.read_bytes())
    contents["counts"] = value
    path.write_bytes(pickle.dumps(contents))
    with pytest.raises((TypeError, RuntimeError)):
        counts_model("BM25").load_model(str(path))


# --- index files ------------------------------------------------------------------

@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("mmap", [False, True], ids=["read", "mapped"])
def test_index_file_round_trip_returns_the_subclass(name, mmap, tmp_path):
    path = str(tmp_path / "model.idx")
    model = fitted(name)
    rankvane_ext.save_index(model, path)
    loaded = rankvane_ext.load_index(path, mmap=mmap)
    assert type(loaded) is getattr(rankvane_ext, name) and loaded.counts is True
    assert_same(state(loaded), state(model))
    batch = [["a"], ["c", "a", "zz"], []]
    assert_same(loaded.get_scores(batch), model.get_scores(batch))
    if name in RE_WEIGHT:
        loaded.set_tf(*RE_WEIGHT[name])
        model.set_tf(*RE_WEIGHT[name])
        assert_same(loaded.tf, model.tf)


PACKED = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus"]


@pytest.mark.parametrize("name", PACKED)
@pytest.mark.parametrize("mmap", [False, True], ids=["read", "mapped"])
def test_packed_counts_file_round_trip_on_long_lists(name, mmap, tmp_path):
    """Lists of many packed blocks: the loaded model holds them packed (its
    memory that of the fitted model, or mostly in the mapping), ranks as the
    fitted one at every n, and after an update equals a fresh fit."""
    corpus, batch = make_corpus(11, 700, 40, equal_lengths=False)
    model = counts_model(name)
    model.set_model(corpus)
    path = str(tmp_path / "model.idx")
    rankvane_ext.save_index(model, path)
    loaded = rankvane_ext.load_index(path, mmap=mmap)
    assert_same(state(loaded), state(model))
    assert_same(loaded.get_scores(batch), model.get_scores(batch))
    for n in (1, 10, 700):
        assert_same(loaded.get_topk(batch, n), model.get_topk(batch, n))
        for got, expected in zip(rankvane_ext.topk_arrays(loaded, batch, n), rankvane_ext.topk_arrays(model, batch, n)):
            assert_same(got.tolist(), expected.tolist())
    fitted_memory, loaded_memory = rankvane_ext.memory_usage(model), rankvane_ext.memory_usage(loaded)
    if mmap:
        # The blocks and payload stay in the mapping; what a load computes
        # (the long lists kept unpacked, block maxima) is its own either way.
        _, arrays = read_raw(path)
        mapped_bytes = arrays["tf.packed.blocks"].nbytes + arrays["tf.packed.payload"].nbytes
        read_memory = rankvane_ext.memory_usage(rankvane_ext.load_index(path))
        assert read_memory - loaded_memory >= 0.9 * mapped_bytes
    else:
        assert loaded_memory == pytest.approx(fitted_memory, rel=0.05)
    loaded.add_documents(corpus[:25])
    loaded.delete_documents([0, 13, 500])
    fresh = counts_model(name)
    fresh.set_model([doc for i, doc in enumerate(corpus + corpus[:25]) if i not in (0, 13, 500)])
    assert_same(state(loaded), state(fresh))
    assert_same(loaded.get_topk(batch, 10), fresh.get_topk(batch, 10))


@pytest.mark.parametrize("name", ["TFIDF", "BM25", "BM25L"])
@pytest.mark.parametrize("corpus", [[[], []], [], [["a"] * 70000, ["a", "b"]]], ids=["empty documents", "empty", "wide count"])
def test_index_file_of_counts_without_two_byte_counts(name, corpus, tmp_path):
    # No posting, or a count past two bytes: the weights are not computed
    # from counts, and the file says so.
    path = str(tmp_path / "model.idx")
    model = counts_model(name)
    model.set_model(corpus)
    rankvane_ext.save_index(model, path)
    for mmap in (False, True):
        loaded = rankvane_ext.load_index(path, mmap=mmap)
        assert_same(state(loaded), state(model))
        assert_same(loaded.get_scores([["a"], ["b", "a"]]), model.get_scores([["a"], ["b", "a"]]))


@pytest.mark.parametrize("name", ["BM25", "BM25F"])
def test_presence_index_file_loads_as_the_ext_class(name, tmp_path):
    path = str(tmp_path / "model.idx")
    rankvane_ext.save_index(fitted(name, counts=False), path)
    loaded = rankvane_ext.load_index(path)
    assert type(loaded) is getattr(rankvane_ext, name) and loaded.counts is False
    assert isinstance(loaded, getattr(rankvane, name))


def test_counts_memory_stays_within_the_postings():
    corpus, _ = make_corpus(3, 3000, 2000, equal_lengths=False)
    sizes = {}
    for counts in (False, True):
        model = counts_model("BM25", counts)
        model.set_model(corpus)
        sizes[counts] = rankvane_ext.memory_usage(model)
    postings = sum(len(set(doc)) for doc in corpus)
    # At most one double per posting beyond the presence model.
    assert sizes[True] <= sizes[False] + 8 * postings + 4096


@pytest.mark.parametrize("stated, message", [
    ("false", "metadata 'counts' is 'false'"),
    ("True", "metadata 'counts' is 'True'"),
])
def test_index_file_with_another_counts_statement_is_refused(stated, message, tmp_path):
    path = str(tmp_path / "model.idx")
    rankvane_ext.save_index(fitted("BM25"), path)
    metadata, arrays = read_raw(path)
    metadata["counts"] = stated
    write_raw(path, metadata, arrays)
    with pytest.raises(ValueError, match=message):
        rankvane_ext.load_index(path)
