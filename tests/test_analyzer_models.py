"""Models with an analyzer: fitted on texts they equal, bit for bit, the same
class fitted on the analyzer's tokens, for every class and both weightings,
through model files and index files (read and mapped); their input rules and
how files keep the analyzer."""

import marshal
import pickle
import warnings

import pytest
from hypothesis import given, strategies as st

import rankvane
import rankvane_ext
from rankvane_ext import Analyzer

CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
ANALYZER = Analyzer("english")
WORDS = ["The", "runners", "RUNNING", "ran", "café", "Café", "東京都", "and", "jumps", "jumping", "2024", "x", "é",
         "running", "dogs"]


texts = st.lists(st.lists(st.sampled_from(WORDS), max_size=12).map(" ".join), max_size=10)
query_texts = st.lists(st.lists(st.sampled_from(WORDS + ["unseen", "tokyo"]), max_size=4).map(" ".join),
                       min_size=1, max_size=4)


def tokens_of(corpus, name):
    if name == "BM25F":
        return [ANALYZER.tokenize(field) for field in corpus]
    return ANALYZER.tokenize(corpus)


def fit_pair(name, corpus, counts):
    """The texts model and the tokens model of the same corpus."""
    by_texts = getattr(rankvane_ext, name)(counts=counts, analyzer=ANALYZER)
    by_tokens = getattr(rankvane_ext, name)(counts=counts)
    by_texts.set_model(corpus)
    by_tokens.set_model(tokens_of(corpus, name))
    return by_texts, by_tokens


def state(model):
    """Every attribute but the analyzer, as marshal bytes: -0.0, NaN bits and key order count."""
    names = [n for n in dir(model) if not n.startswith("_") and n != "analyzer" and not callable(getattr(model, n))]
    return {n: marshal.dumps(getattr(model, n), 2) for n in names}


def results(model, queries):
    out = [model.get_scores(queries), rankvane_ext.scores_array(model, queries).tolist()]
    for n in sorted({0, min(1, model.doc_n), model.doc_n}):
        out += [model.get_topk(queries, n), rankvane_ext.topk_arrays(model, queries, n)[1].tolist()]
    return marshal.dumps(out, 2)


def assert_equal_pair(by_texts, by_tokens, queries):
    assert state(by_texts) == state(by_tokens)
    assert results(by_texts, queries) == results(by_tokens, ANALYZER.tokenize(queries))
    # Queries may add idf entries: compare once more after them.
    assert state(by_texts) == state(by_tokens)


@st.composite
def corpora(draw, name):
    if name == "BM25F":
        doc_n = draw(st.integers(0, 8))
        field = st.lists(st.lists(st.sampled_from(WORDS), max_size=8).map(" ".join), min_size=doc_n, max_size=doc_n)
        return [draw(field) for _ in range(draw(st.integers(1, 3)))]
    return draw(texts)


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name", CLASSES)
@given(data=st.data())
def test_texts_model_equals_tokens_model(name, counts, data):
    corpus = data.draw(corpora(name))
    queries = data.draw(query_texts)
    by_texts, by_tokens = fit_pair(name, corpus, counts)
    assert_equal_pair(by_texts, by_tokens, queries)
    # init takes texts too (BM25F's init reads one field).
    if name != "BM25F":
        by_texts.init(corpus)
        by_tokens.init(tokens_of(corpus, name))
        assert state(by_texts) == state(by_tokens)


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name", CLASSES)
def test_files_keep_the_analyzer(name, counts, tmp_path):
    corpus = [["The runners", "café 東京都", ""], ["dogs jumping", "", "RUNNING"]] if name == "BM25F" else \
        ["The runners were running", "café au lait 東京都", "", "dogs jumping"]
    queries = ["running dogs", "Café", ""]
    by_texts, by_tokens = fit_pair(name, corpus, counts)

    path = str(tmp_path / "model.pkl")
    by_texts.save_model(path)
    contents = pickle.loads(open(path, "rb").read())
    assert list(contents)[-1] == "analyzer"
    assert {k: v for k, v in contents["analyzer"].items() if not k.endswith("_version")} == ANALYZER.settings()
    assert contents["analyzer"]["snowball_version"] == Analyzer.snowball_version
    loaded = getattr(rankvane_ext, name)()
    loaded.load_model(path)
    assert loaded.analyzer == ANALYZER and loaded.counts == counts
    # Against the tokens model through the same kind of file.
    tokens_path = str(tmp_path / "tokens.pkl")
    by_tokens.save_model(tokens_path)
    loaded_tokens = getattr(rankvane_ext, name)()
    loaded_tokens.load_model(tokens_path)
    assert_equal_pair(loaded, loaded_tokens, queries)
    # A rankvane object ignores the key and takes tokens.
    plain = getattr(rankvane, name)()
    plain.load_model(path)
    assert results(plain, ANALYZER.tokenize(queries)) == results(loaded_tokens, ANALYZER.tokenize(queries))
    # A file without the key leaves no analyzer.
    by_tokens.save_model(path)
    loaded.load_model(path)
    assert loaded.analyzer is None
    assert loaded.get_topk([["run"]], 1) == by_tokens.get_topk([["run"]], 1)

    for mmap in (False, True):
        index = str(tmp_path / f"model-{mmap}.idx")
        rankvane_ext.save_index(by_texts, index)
        restored = rankvane_ext.load_index(index, mmap=mmap)
        assert type(restored) is getattr(rankvane_ext, name)
        assert restored.analyzer == ANALYZER and restored.counts == counts
        assert_equal_pair(restored, by_tokens, queries)


def test_version_mismatch_warns(tmp_path):
    path = str(tmp_path / "model.pkl")
    model = rankvane_ext.BM25(analyzer=ANALYZER)
    model.set_model(["a text"])
    model.save_model(path)
    contents = pickle.loads(open(path, "rb").read())
    contents["analyzer"]["snowball_version"] = "0.1"
    open(path, "wb").write(pickle.dumps(contents))
    with pytest.warns(UserWarning, match="Snowball 0.1"):
        rankvane_ext.BM25().load_model(path)
    contents["analyzer"]["snowball_version"] = Analyzer.snowball_version
    open(path, "wb").write(pickle.dumps(contents))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rankvane_ext.BM25().load_model(path)


@pytest.mark.parametrize("call, error, words", [
    (lambda m: m.get_scores("running dogs"), TypeError, ["analyzes its own input", "str"]),
    (lambda m: m.get_topk([["run"]]), TypeError, ["queries[0] is list", "analyzes its own input"]),
    (lambda m: m.get_topk_docs(["ok", 3], ["a", "b"]), TypeError, ["queries[1] is int"]),
    (lambda m: rankvane_ext.topk_arrays(m, ["ok", "\ud800"], 1), ValueError, ["queries[1]", "surrogate"]),
    (lambda m: rankvane_ext.scores_array(m, "text"), TypeError, ["queries is a str"]),
    (lambda m: m.set_model([["a", "b"]]), TypeError, ["corpus[0] is list"]),
    (lambda m: m.init("a text"), TypeError, ["corpus is a str"]),
])
def test_texts_in_tokens_refused(call, error, words):
    model = rankvane_ext.BM25(analyzer=ANALYZER)
    model.set_model(["the runners", "dogs"])
    with pytest.raises(error) as raised:
        call(model)
    for word in words:
        assert word in str(raised.value)
    # Without an analyzer, texts are refused as token lists are expected.
    with pytest.raises(TypeError, match="token lists"):
        rankvane_ext.BM25().set_model(["the runners"])


def test_manual_path_and_attribute():
    model = rankvane_ext.BM25F(analyzer=ANALYZER)
    model.set_model([["The runners", "dogs"], ["running", ""]])
    assert model.get_topk(["run"], 1)[1] == [[0]]
    with pytest.raises(AttributeError):
        model.analyzer = None
    # set_tf and attribute writes work on terms as before.
    model.set_tf(2, 1.2, [0.75, 0.75], [1.0, 1.0])
    model.idf = {"run": 1.0}
    assert model.get_scores(["running"]) == model.get_scores(["runs"]) != model.get_scores(["dogs"])
    assert rankvane_ext.BM25().analyzer is None


def test_a_fit_releases_the_interpreter_and_uses_threads():
    corpus = [" ".join(WORDS[i % len(WORDS):] * 3) for i in range(3000)]
    one = rankvane_ext.BM25(analyzer=ANALYZER)
    one.set_model(corpus)
    rankvane_ext.set_num_threads(2)
    try:
        two = rankvane_ext.BM25(analyzer=ANALYZER)
        two.set_model(corpus)
    finally:
        rankvane_ext.set_num_threads(1)
    assert state(one) == state(two)
