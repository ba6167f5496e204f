"""Model files and corpus files: contents, round trips, failures, safety."""

import os
import pickle
import subprocess
import sys
import textwrap

import pytest
from hypothesis import given, strategies as st

import rankvane
from reference import REFERENCES, assert_same, same_value
from strategies import corpora, field_corpora

CAST_MESSAGE = "^Unable to cast Python instance of type "

# Keys in the order they are written (and, except BM25F, read).
WRITE_KEYS = {
    "TFIDF": ["dl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25": ["k", "b", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM11": ["k", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM15": ["k", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25L": ["k", "b", "delta", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25Plus": ["k", "b", "delta", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25T": ["k", "b", "eps", "max_iter", "optk_set", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25F": ["k", "b", "w", "doc_n", "field_dl", "field_avgdl", "field_freq", "field_df", "total_df",
              "tf", "idf"],
}
READ_KEYS = dict(WRITE_KEYS, BM25F=["k", "b", "w", "field_dl", "field_avgdl", "doc_n", "field_freq",
                                    "total_df", "field_df", "tf", "idf"])
CLASSES = list(WRITE_KEYS)

KEY_TYPES = {
    "k": "float", "b": "float", "delta": "float", "eps": "float", "avgdl": "float",
    "doc_n": "int", "max_iter": "int", "dl": "list[int]", "freq": "list[dict[str, int]]",
    "df": "dict[str, float]", "idf": "dict[str, float]", "optk_set": "dict[str, float]",
    "total_df": "dict[str, float]", "tf": "dict[str, list[float]]",
    "w": "list[float]", "field_avgdl": "list[float]", "field_dl": "list[list[int]]",
    "field_freq": "list[list[dict[str, int]]]", "field_df": "list[dict[str, float]]",
}
BM25F_TYPES = {"b": "list[float]"}

CORPUS = [["a", "b", "a"], ["b", "c"], [], ["é", "", "a"]]
FIELDS = [CORPUS, [["c"], ["a", "a"], ["x"], []]]
OTHER_CORPUS = [["zz", "y"], ["y"]]
OTHER_FIELDS = [OTHER_CORPUS]


def has_type(value, kind):
    if kind == "float":
        return type(value) is float
    if kind == "int":
        return type(value) is int
    if kind == "str":
        return type(value) is str
    if kind.startswith("list["):
        inner = kind[5:-1]
        return type(value) is list and all(has_type(item, inner) for item in value)
    if kind.startswith("dict[str, "):
        inner = kind[10:-1]
        return type(value) is dict and all(
            type(key) is str and has_type(item, inner) for key, item in value.items())
    raise AssertionError(kind)


def fitted(name, corpus=None):
    model = getattr(rankvane, name)()
    if name == "BM25F":
        model.set_model(FIELDS if corpus is None else corpus)
    else:
        model.set_model(CORPUS if corpus is None else corpus)
    return model


def other_fitted(name):
    return fitted(name, OTHER_FIELDS if name == "BM25F" else OTHER_CORPUS)


def attributes(model, name, extras=True):
    """The members a file of the class stores, plus (extras) the Base members
    it leaves alone."""
    keys = [key for key in READ_KEYS[name] if key != "field_df"]
    if extras and name == "BM25F":
        keys += ["dl", "avgdl", "df", "freq"]
    elif extras and name == "TFIDF":
        keys += ["avgdl"]
    return {key: getattr(model, key) for key in keys}


def write_pickle(path, obj, protocol=None):
    with open(path, "wb") as file:
        pickle.dump(obj, file, protocol)


def read_pickle(path):
    with open(path, "rb") as file:
        return pickle.load(file)


QUERIES = [["a"], ["b", "c", "zz"], [], ["é", "", "a", "a"]]


# --- file contents ----------------------------------------------------------

@pytest.mark.parametrize("name", CLASSES)
def test_file_holds_the_keys_in_order_with_plain_types(name, tmp_path):
    model = fitted(name)
    path = tmp_path / "model.pkl"
    assert model.save_model(str(path)) is None
    with open(path, "rb") as file:
        head = file.read(2)
    assert head == bytes([0x80, pickle.DEFAULT_PROTOCOL])
    content = read_pickle(path)
    assert type(content) is dict
    assert list(content) == WRITE_KEYS[name]
    for key, value in content.items():
        kind = BM25F_TYPES.get(key, KEY_TYPES[key]) if name == "BM25F" else KEY_TYPES[key]
        assert has_type(value, kind), (key, value)
    # Values are the members, and match the dense evaluation.
    ref = REFERENCES[name]()
    corpus = FIELDS if name == "BM25F" else CORPUS
    ref.set_model(corpus, *getattr(ref, "defaults", ()))
    assert_same(content, {key: getattr(ref, key) for key in WRITE_KEYS[name]}, "file")
    assert list(tmp_path.iterdir()) == [path]


EMPTY_FILES = {
    "TFIDF": {"dl": [], "doc_n": 0, "freq": [], "df": {}, "tf": {}, "idf": {}},
    "BM25": {"k": 0.0, "b": 0.0, "dl": [], "avgdl": 0.0, "doc_n": 0, "freq": [], "df": {}, "tf": {},
             "idf": {}},
    "BM11": {"k": 0.0, "dl": [], "avgdl": 0.0, "doc_n": 0, "freq": [], "df": {}, "tf": {}, "idf": {}},
    "BM15": {"k": 0.0, "dl": [], "avgdl": 0.0, "doc_n": 0, "freq": [], "df": {}, "tf": {}, "idf": {}},
    "BM25L": {"k": 0.0, "b": 0.0, "delta": 0.0, "dl": [], "avgdl": 0.0, "doc_n": 0, "freq": [], "df": {},
              "tf": {}, "idf": {}},
    "BM25Plus": {"k": 0.0, "b": 0.0, "delta": 0.0, "dl": [], "avgdl": 0.0, "doc_n": 0, "freq": [],
                 "df": {}, "tf": {}, "idf": {}},
    "BM25T": {"k": 0.0, "b": 0.0, "eps": 0.0, "max_iter": 0, "optk_set": {}, "dl": [], "avgdl": 0.0,
              "doc_n": 0, "freq": [], "df": {}, "tf": {}, "idf": {}},
    "BM25F": {"k": 0.0, "b": [], "w": [], "doc_n": 0, "field_dl": [], "field_avgdl": [], "field_freq": [],
              "field_df": [], "total_df": {}, "tf": {}, "idf": {}},
}


@pytest.mark.parametrize("name", CLASSES)
def test_new_object_saves_empty_values(name, tmp_path):
    path = tmp_path / "empty.pkl"
    getattr(rankvane, name)().save_model(str(path))
    content = read_pickle(path)
    assert list(content) == list(EMPTY_FILES[name])
    assert_same(content, EMPTY_FILES[name])


# --- round trips -------------------------------------------------------------

@pytest.mark.parametrize("name", CLASSES)
def test_round_trip_restores_everything(name, tmp_path):
    model = fitted(name)
    path = str(tmp_path / "model.pkl")
    model.save_model(path)
    loaded = getattr(rankvane, name)()
    loaded.load_model(path)
    assert_same(attributes(loaded, name, False), attributes(model, name, False), "attributes")
    # A TF-IDF file holds no avgdl: it stays as it was.
    assert_same(loaded.avgdl, 0.0 if name in ("TFIDF", "BM25F") else model.avgdl)
    assert_same(loaded.get_scores(QUERIES), model.get_scores(QUERIES), "scores")
    assert_same(loaded.get_topk(QUERIES, 4), model.get_topk(QUERIES, 4), "topk")
    # A loaded model saves the same file again, byte for byte: its tables in
    # the order the file holds them.
    again = str(tmp_path / "again.pkl")
    loaded.save_model(again)
    assert_same(read_pickle(again), read_pickle(path), "file")
    assert open(again, "rb").read() == open(path, "rb").read()
    # Loading over a fitted object of another corpus replaces everything.
    other = other_fitted(name)
    other.load_model(path)
    assert_same(attributes(other, name, False), attributes(model, name, False), "attributes after reload")


RE_WEIGHT = {
    "BM25": (0.9, 0.3), "BM11": (0.4,), "BM15": (2.0,), "BM25L": (1.1, 0.2, 0.7),
    "BM25Plus": (1.2, 0.9, 0.25), "BM25T": (2.5, 0.6, 0.01, 30), "TFIDF": (),
    "BM25F": (2, 0.8, [0.3, 0.9], [2.0, 0.5]),
}


@pytest.mark.parametrize("name", CLASSES)
def test_loaded_model_reweights_like_the_fitted_one(name, tmp_path):
    model = fitted(name)
    path = str(tmp_path / "model.pkl")
    model.save_model(path)
    loaded = getattr(rankvane, name)()
    loaded.load_model(path)
    model.set_tf(*RE_WEIGHT[name])
    loaded.set_tf(*RE_WEIGHT[name])
    assert_same(attributes(loaded, name, False), attributes(model, name, False))
    assert_same(loaded.get_scores(QUERIES), model.get_scores(QUERIES))


@pytest.mark.parametrize("name", [name for name in CLASSES if name != "BM25F"])
@given(corpus=corpora)
def test_round_trip_on_random_corpora(name, corpus, tmp_path_factory):
    model = fitted(name, corpus)
    path = str(tmp_path_factory.mktemp("rt") / "model.pkl")
    model.save_model(path)
    loaded = getattr(rankvane, name)()
    loaded.load_model(path)
    assert_same(attributes(loaded, name, False), attributes(model, name, False))
    assert_same(loaded.get_scores(QUERIES), model.get_scores(QUERIES))
    assert_resaved_identically(loaded, path)


def assert_resaved_identically(loaded, path):
    again = path + ".again"
    loaded.save_model(again)
    assert open(again, "rb").read() == open(path, "rb").read()


@given(corpus=field_corpora())
def test_bm25f_round_trip_on_random_corpora(corpus, tmp_path_factory):
    model = fitted("BM25F", corpus)
    path = str(tmp_path_factory.mktemp("rt") / "model.pkl")
    model.save_model(path)
    loaded = rankvane.BM25F()
    loaded.load_model(path)
    assert_same(attributes(loaded, "BM25F"), attributes(model, "BM25F"))
    assert_same(loaded.get_scores(QUERIES), model.get_scores(QUERIES))
    assert_resaved_identically(loaded, path)


def test_base_entries_reach_the_class_versions(tmp_path):
    model = fitted("BM25")
    path = str(tmp_path / "model.pkl")
    rankvane.Base.save_model(model, path)
    assert list(read_pickle(path)) == WRITE_KEYS["BM25"]
    loaded = rankvane.BM25()
    rankvane.Base.load_model(loaded, path)
    assert_same(attributes(loaded, "BM25"), attributes(model, "BM25"))


# --- cross-class loading -------------------------------------------------------

OK = None
# (saved by, loaded into) -> None for success, or (exception, failing key).
MATRIX = {}
for _loader, _outcomes in {
    "TFIDF": dict(TFIDF=OK, BM25=OK, BM11=OK, BM15=OK, BM25L=OK, BM25Plus=OK, BM25T=OK,
                  BM25F=(KeyError, "dl")),
    "BM25": dict(TFIDF=(KeyError, "k"), BM25=OK, BM11=(KeyError, "b"), BM15=(KeyError, "b"), BM25L=OK,
                 BM25Plus=OK, BM25T=OK, BM25F=(RuntimeError, "b")),
    "BM11": dict(TFIDF=(KeyError, "k"), BM25=OK, BM11=OK, BM15=OK, BM25L=OK, BM25Plus=OK, BM25T=OK,
                 BM25F=(KeyError, "dl")),
    "BM15": dict(TFIDF=(KeyError, "k"), BM25=OK, BM11=OK, BM15=OK, BM25L=OK, BM25Plus=OK, BM25T=OK,
                 BM25F=(KeyError, "dl")),
    "BM25L": dict(TFIDF=(KeyError, "k"), BM25=(KeyError, "delta"), BM11=(KeyError, "b"),
                  BM15=(KeyError, "b"), BM25L=OK, BM25Plus=OK, BM25T=(KeyError, "delta"),
                  BM25F=(RuntimeError, "b")),
    "BM25Plus": dict(TFIDF=(KeyError, "k"), BM25=(KeyError, "delta"), BM11=(KeyError, "b"),
                     BM15=(KeyError, "b"), BM25L=OK, BM25Plus=OK, BM25T=(KeyError, "delta"),
                     BM25F=(RuntimeError, "b")),
    "BM25T": dict(TFIDF=(KeyError, "k"), BM25=(KeyError, "eps"), BM11=(KeyError, "b"),
                  BM15=(KeyError, "b"), BM25L=(KeyError, "eps"), BM25Plus=(KeyError, "eps"), BM25T=OK,
                  BM25F=(RuntimeError, "b")),
    "BM25F": dict(TFIDF=(KeyError, "k"), BM25=(RuntimeError, "b"), BM11=(KeyError, "b"),
                  BM15=(KeyError, "b"), BM25L=(RuntimeError, "b"), BM25Plus=(RuntimeError, "b"),
                  BM25T=(RuntimeError, "b"), BM25F=OK),
}.items():
    for _saver, _outcome in _outcomes.items():
        MATRIX[(_saver, _loader)] = _outcome


@pytest.fixture(scope="module")
def saved_files(tmp_path_factory):
    directory = tmp_path_factory.mktemp("saved")
    files = {}
    for name in CLASSES:
        files[name] = str(directory / f"{name}.pkl")
        fitted(name).save_model(files[name])
    return files


@pytest.mark.parametrize("saver, loader", sorted(MATRIX), ids=lambda pair: str(pair))
def test_cross_class_loading(saver, loader, saved_files):
    content = read_pickle(saved_files[saver])
    model = other_fitted(loader)
    before = attributes(model, loader)
    outcome = MATRIX[(saver, loader)]
    if outcome is None:
        model.load_model(saved_files[saver])
        failing = None
    else:
        exception, failing = outcome
        with pytest.raises(exception) as raised:
            model.load_model(saved_files[saver])
        if exception is KeyError:
            assert raised.value.args[0] == failing
        else:
            assert raised.match(CAST_MESSAGE)
            assert str(raised.value).endswith(f" (key '{failing}' of the model file)")
    check_partial_load(model, loader, content, before, failing)


def check_partial_load(model, loader, content, before, failing):
    """Keys before the failing one hold the file's values; the rest are untouched."""
    after = attributes(model, loader)
    replaced = True
    for key in READ_KEYS[loader]:
        if key == failing:
            replaced = False
        if key == "field_df":
            continue
        if replaced:
            expected = content[key]
            if KEY_TYPES[key] == "float" and not (loader == "BM25F" and key == "b"):
                expected = float(expected)
            assert_same(after[key], expected, f"{key} (replaced)")
        else:
            assert_same(after[key], before[key], f"{key} (untouched)")
    for key in after:
        if key not in READ_KEYS[loader]:
            assert_same(after[key], before[key], f"{key} (not in the file)")


def test_loaded_weights_stay_those_of_the_saving_class(saved_files):
    model = rankvane.BM25()
    model.load_model(saved_files["BM25L"])
    assert_same(model.tf, fitted("BM25L").tf)
    model.set_tf(1.5, 0.75)
    assert_same(model.tf, fitted("BM25").tf)


# --- hand-made files -----------------------------------------------------------

@pytest.mark.parametrize("name, change, exception, failing", [
    ("TFIDF", {"df": None}, KeyError, "df"),
    ("TFIDF", {"doc_n": 4.0}, RuntimeError, "doc_n"),
    ("TFIDF", {"doc_n": -1}, RuntimeError, "doc_n"),
    ("TFIDF", {"dl": [1, -2]}, RuntimeError, "dl"),
    ("TFIDF", {"dl": "abc"}, RuntimeError, "dl"),
    ("TFIDF", {"freq": [{"a": 1.5}]}, RuntimeError, "freq"),
    ("TFIDF", {"tf": {"a": 1.0}}, RuntimeError, "tf"),
    ("BM25", {"idf": None}, KeyError, "idf"),
    ("BM25", {"avgdl": "2"}, RuntimeError, "avgdl"),
    ("BM25T", {"max_iter": -1}, RuntimeError, "max_iter"),
    ("BM25T", {"max_iter": 2**32}, RuntimeError, "max_iter"),
    ("BM25T", {"max_iter": 3.0}, RuntimeError, "max_iter"),
    ("BM25T", {"optk_set": None}, KeyError, "optk_set"),
    ("BM25F", {"field_df": None}, KeyError, "field_df"),
    ("BM25F", {"total_df": None}, KeyError, "total_df"),
    ("BM25F", {"field_dl": [[1.5]]}, RuntimeError, "field_dl"),
    ("BM25F", {"w": 1.0}, RuntimeError, "w"),
])
def test_partial_state_after_a_failing_key(name, change, exception, failing, saved_files, tmp_path):
    content = read_pickle(saved_files[name])
    for key, value in change.items():
        if value is None:
            del content[key]
        else:
            content[key] = value
    path = str(tmp_path / "broken.pkl")
    write_pickle(path, content)
    model = other_fitted(name)
    before = attributes(model, name)
    with pytest.raises(exception) as raised:
        model.load_model(path)
    if exception is KeyError:
        assert raised.value.args[0] == failing
    else:
        assert raised.match(CAST_MESSAGE)
        assert str(raised.value).endswith(f" (key '{failing}' of the model file)")
    check_partial_load(model, name, content, before, failing)


@pytest.mark.parametrize("name", CLASSES)
def test_pairs_extra_keys_and_converting_mode(name, saved_files, tmp_path):
    content = read_pickle(saved_files[name])
    expected = fitted(name)
    # A list of (key, value) pairs, with keys the class ignores.
    pairs = [("unused", "ignored")] + list(content.items()) + [("extra", [1, 2])]
    path = str(tmp_path / "pairs.pkl")
    write_pickle(path, pairs)
    model = getattr(rankvane, name)()
    model.load_model(path)
    assert_same(attributes(model, name, False), attributes(expected, name, False))
    # Ints where floats are stored, tuples where lists are stored.
    sequence = "field_avgdl" if name == "BM25F" else "dl"
    content[sequence] = tuple(content[sequence])
    if name != "TFIDF":
        content["k"] = 2
    write_pickle(path, content)
    model.load_model(path)
    assert getattr(model, sequence) == list(content[sequence])
    if name != "TFIDF":
        assert model.k == 2.0 and isinstance(model.k, float)


@pytest.mark.parametrize("payload, exception", [
    (5, TypeError),
    ([1, 2], TypeError),
    (["ab", "cde"], ValueError),
    ("not a dict", ValueError),
])
def test_file_that_is_no_dictionary(payload, exception, tmp_path):
    path = str(tmp_path / "odd.pkl")
    write_pickle(path, payload)
    for name in CLASSES:
        model = other_fitted(name)
        before = attributes(model, name)
        with pytest.raises(exception):
            model.load_model(path)
        assert_same(attributes(model, name), before)
    with pytest.raises(exception):
        rankvane.Base().load_corpus(path)


@pytest.mark.parametrize("content", [b"", b"garbage that is no pickle", b"\x80\x04\x95", b"\x80\x04}q\x00(X"])
def test_unreadable_files_raise_and_change_nothing(content, tmp_path):
    path = tmp_path / "bad.pkl"
    path.write_bytes(content)
    for name in CLASSES:
        model = other_fitted(name)
        before = attributes(model, name)
        with pytest.raises(Exception):
            model.load_model(str(path))
        assert_same(attributes(model, name), before)
    with pytest.raises(Exception):
        rankvane.Base().load_corpus(str(path))


def test_empty_file_raises_eof_error(tmp_path):
    path = tmp_path / "empty.pkl"
    path.write_bytes(b"")
    with pytest.raises(EOFError):
        rankvane.BM25().load_model(str(path))


@pytest.mark.parametrize("name", CLASSES)
def test_missing_file(name, tmp_path):
    model = other_fitted(name)
    before = attributes(model, name)
    with pytest.raises(FileNotFoundError):
        model.load_model(str(tmp_path / "missing.pkl"))
    assert_same(attributes(model, name), before)


# --- safe loading ----------------------------------------------------------------

class Payload:
    """Unpickling this runs code that creates a marker file."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (exec, (f"open({self.marker!r}, 'w').close()",))


class SystemPayload(Payload):
    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


@pytest.mark.parametrize("protocol", [0, 2, pickle.DEFAULT_PROTOCOL])
@pytest.mark.parametrize("kind", [Payload, SystemPayload])
@pytest.mark.parametrize("where", ["top", "value", "nested"])
def test_payloads_never_run(protocol, kind, where, saved_files, tmp_path):
    marker = tmp_path / "marker"
    payload = kind(str(marker))
    if where == "top":
        content = payload
    elif where == "value":
        content = dict(read_pickle(saved_files["BM25"]), corpus=["x"], k=payload)
    else:
        content = dict(read_pickle(saved_files["BM25"]), corpus=[payload], tf={"a": [payload]})
    path = str(tmp_path / "evil.pkl")
    write_pickle(path, content, protocol)
    for name in CLASSES:
        model = other_fitted(name)
        before = attributes(model, name)
        with pytest.raises(pickle.UnpicklingError):
            model.load_model(path)
        assert_same(attributes(model, name), before)
    with pytest.raises(pickle.UnpicklingError):
        rankvane.Base().load_corpus(path)
    assert not marker.exists()


@pytest.mark.parametrize("content", [
    __import__("collections").OrderedDict([("corpus", ["a"])]),
    {"corpus": ["a"], "when": __import__("datetime").date(2020, 1, 1)},
    {"corpus": ["a"], "set": frozenset([1])},
])
def test_globals_are_refused(content, tmp_path):
    path = str(tmp_path / "globals.pkl")
    write_pickle(path, content, 2)
    with pytest.raises(pickle.UnpicklingError):
        rankvane.Base().load_corpus(path)
    with pytest.raises(pickle.UnpicklingError):
        rankvane.TFIDF().load_model(path)


# --- safe saving -----------------------------------------------------------------

def invalid_utf8_model(name):
    model = getattr(rankvane, name)()
    bad = [[b"ok", b"\xff\xfe"]]
    model.set_model([bad] if name == "BM25F" else bad)
    return model


@pytest.mark.parametrize("name", CLASSES)
def test_failing_save_keeps_the_previous_file(name, tmp_path):
    path = tmp_path / "model.pkl"
    fitted(name).save_model(str(path))
    good = path.read_bytes()
    with pytest.raises(UnicodeDecodeError):
        invalid_utf8_model(name).save_model(str(path))
    assert path.read_bytes() == good
    assert list(tmp_path.iterdir()) == [path]
    loaded = getattr(rankvane, name)()
    loaded.load_model(str(path))
    assert_same(attributes(loaded, name, False), attributes(fitted(name), name, False))


def test_failing_save_to_a_new_path_leaves_nothing(tmp_path):
    with pytest.raises(UnicodeDecodeError):
        invalid_utf8_model("BM25").save_model(str(tmp_path / "model.pkl"))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["BM25", "BM25F"])
def test_a_dense_table_too_large_for_memory_is_refused_at_once(name, tmp_path):
    """200,000 documents of one term each: a dense tf of 4e10 floats (about
    1.3 TB as Python objects) is refused before any of it is built."""
    docs = [[f"t{i}"] for i in range(200_000)]
    model = getattr(rankvane, name)()
    model.set_model([docs] if name == "BM25F" else docs)
    path = tmp_path / "model.pkl"
    path.write_bytes(b"previous")
    # The message names the estimate: refused before a single float was built.
    with pytest.raises(MemoryError, match=r"200000 terms.*rankvane_ext.save_index") as raised:
        model.save_model(str(path))
    assert "40000000000 weights" in str(raised.value)
    with pytest.raises(MemoryError, match="rankvane_ext.save_index"):
        model.tf
    assert path.read_bytes() == b"previous" and list(tmp_path.iterdir()) == [path]


def test_failing_corpus_save_keeps_the_previous_file(tmp_path):
    path = tmp_path / "corpus.pkl"
    rankvane.Base().save_corpus(str(path), ["first text", "second"])
    good = path.read_bytes()
    with pytest.raises(UnicodeDecodeError):
        rankvane.Base().save_corpus(str(path), ["fine", b"\xff"])
    assert path.read_bytes() == good
    assert list(tmp_path.iterdir()) == [path]


@pytest.mark.parametrize("save", [
    lambda path: fitted("BM25").save_model(path),
    lambda path: rankvane.Base().save_corpus(path, ["a"]),
])
def test_save_into_a_missing_directory(save, tmp_path):
    path = str(tmp_path / "missing" / "file.pkl")
    with pytest.raises(FileNotFoundError) as raised:
        save(path)
    assert path in str(raised.value)
    assert list(tmp_path.iterdir()) == []


def test_save_onto_a_directory(tmp_path):
    target = tmp_path / "directory"
    target.mkdir()
    with pytest.raises(OSError):
        fitted("BM25").save_model(str(target))
    assert target.is_dir() and list(target.iterdir()) == []
    assert list(tmp_path.iterdir()) == [target]


def test_model_unchanged_by_saving(tmp_path):
    model = fitted("BM25T")
    before = attributes(model, "BM25T")
    model.save_model(str(tmp_path / "m.pkl"))
    assert_same(attributes(model, "BM25T"), before)


# --- inconsistent files ------------------------------------------------------------

@pytest.mark.parametrize("name, change, use", [
    ("BM25", {"tf": {"a": [1.0]}}, lambda m: m.get_scores([["a"]])),
    ("BM25", {"doc_n": 10}, lambda m: m.get_topk([["a"]], 1)),
    ("BM25", {"dl": [1]}, lambda m: m.set_tf(1.5, 0.75)),
    ("TFIDF", {"freq": []}, lambda m: m.set_tf()),
    ("BM25T", {"dl": []}, lambda m: m.set_tf(1.5, 0.75, 0.05, 10)),
    ("BM25L", {"doc_n": 5}, lambda m: m.set_tf(1.5, 0.75, 1.0)),
    ("BM25F", {"field_dl": [[1, 1, 1, 1]]}, lambda m: m.set_tf(2, 1.5, [0.75, 0.75], [1.0, 1.0])),
    ("BM25F", {"field_freq": [[], []]}, lambda m: m.set_tf(2, 1.5, [0.75, 0.75], [1.0, 1.0])),
    ("BM25F", {"field_df": [{}]}, lambda m: m.set_tf(2, 1.5, [0.75, 0.75], [1.0, 1.0])),
    ("BM25F", {"field_avgdl": [2.0]}, lambda m: m.set_tf(2, 1.5, [0.75, 0.75], [1.0, 1.0])),
])
def test_inconsistent_files_load_and_then_raise_value_error(name, change, use, saved_files, tmp_path):
    content = read_pickle(saved_files[name])
    content.update(change)
    path = str(tmp_path / "inconsistent.pkl")
    write_pickle(path, content)
    model = getattr(rankvane, name)()
    model.load_model(path)
    with pytest.raises(ValueError):
        use(model)


# --- corpus files ------------------------------------------------------------------

@pytest.mark.parametrize("docs", [[], ["one text", "", "é 日本", "a\x00b"]])
def test_corpus_round_trip(docs, tmp_path):
    path = str(tmp_path / "corpus.pkl")
    model = fitted("BM25")
    before = attributes(model, "BM25")
    assert model.save_corpus(path, docs) is None
    content = read_pickle(path)
    assert type(content) is dict and content == {"corpus": docs}
    assert model.load_corpus(path) == docs
    assert_same(attributes(model, "BM25"), before)
    assert rankvane.BM25F().load_corpus(path) == docs


def test_corpus_file_forms(tmp_path, saved_files):
    path = str(tmp_path / "corpus.pkl")
    write_pickle(path, {"corpus": ("a", "b"), "other": 1})
    result = rankvane.Base().load_corpus(path)
    assert result == ["a", "b"] and type(result) is list
    write_pickle(path, {"corpus": [1, 2.5, None, ["x"]]})
    assert rankvane.Base().load_corpus(path) == [1, 2.5, None, ["x"]]
    write_pickle(path, [("corpus", ["p", "q"])])
    assert rankvane.TFIDF().load_corpus(path) == ["p", "q"]
    write_pickle(path, {"corpus": 5})
    with pytest.raises(TypeError):
        rankvane.Base().load_corpus(path)
    with pytest.raises(KeyError) as raised:
        rankvane.Base().load_corpus(saved_files["BM25"])
    assert raised.value.args[0] == "corpus"
    with pytest.raises(FileNotFoundError):
        rankvane.Base().load_corpus(str(tmp_path / "missing.pkl"))


def test_corpus_bytes_are_decoded(tmp_path):
    path = str(tmp_path / "corpus.pkl")
    rankvane.Base().save_corpus(path, [b"abc", "é".encode()])
    assert read_pickle(path) == {"corpus": ["abc", "é"]}


# --- mutated files -------------------------------------------------------------------

FUZZ_SCRIPT = textwrap.dedent('''
    import os, pickle, random, sys
    from hypothesis import given, settings, strategies as st
    import rankvane

    directory = sys.argv[1]
    examples = int(sys.argv[2])
    names = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
    corpus = [["a", "b", "a"], ["b", "c"], [], ["é", "", "a"]]
    originals = []
    for name in names:
        model = getattr(rankvane, name)()
        model.set_model([corpus, corpus] if name == "BM25F" else corpus)
        path = os.path.join(directory, name + ".pkl")
        model.save_model(path)
        with open(path, "rb") as file:
            originals.append(file.read())
    rankvane.Base().save_corpus(os.path.join(directory, "c.pkl"), ["x", "y"])
    with open(os.path.join(directory, "c.pkl"), "rb") as file:
        originals.append(file.read())

    REWEIGHT = {"TFIDF": (), "BM25": (1.5, 0.75), "BM11": (1.5,), "BM15": (1.5,),
                "BM25L": (1.5, 0.75, 1.0), "BM25Plus": (1.5, 0.75, 1.0),
                "BM25T": (1.5, 0.75, 0.05, 10), "BM25F": (2, 1.5, [0.75, 0.75], [3.0, 1.0])}
    REPLACEMENTS = [[], {}, -1, 0, 3, 2**40, 2**64, 1.5, float("nan"), "x", None, [[]], [{}], [1.5], {"a": []},
                    ("t", "u")]

    def mutate_bytes(data, rng, count):
        data = bytearray(data)
        for _ in range(count):
            kind, position = rng.randrange(4), rng.randrange(len(data) + 1)
            if kind == 0:
                del data[position:]
            elif kind == 1 and position < len(data):
                data[position] = rng.randrange(256)
            elif kind == 2:
                data[position:position] = bytes([rng.randrange(256)])
            elif kind == 3:
                del data[position:position + rng.randrange(1, 5)]
        return bytes(data)

    def mutate_value(value, rng, depth=0):
        # Replace the value, or something inside it, by a value of another
        # shape: shorter lists, wrong types, huge counts.
        if depth < 3 and rng.random() < 0.6:
            if isinstance(value, dict) and value:
                key = rng.choice(list(value))
                value[key] = mutate_value(value[key], rng, depth + 1)
                return value
            if isinstance(value, list) and value:
                if rng.random() < 0.3:
                    return value[:rng.randrange(len(value))]
                index = rng.randrange(len(value))
                value[index] = mutate_value(value[index], rng, depth + 1)
                return value
        return rng.choice(REPLACEMENTS)

    LOADED = []

    @settings(max_examples=examples, derandomize=True, database=None, deadline=None)
    @given(which=st.integers(0, len(originals) - 1), seed=st.integers(0, 2**32 - 1),
           count=st.integers(1, 4), valuewise=st.booleans())
    def run(which, seed, count, valuewise):
        rng = random.Random(seed)
        if valuewise:
            content = pickle.loads(originals[which])
            for _ in range(count):
                content = mutate_value(content, rng)
            data = pickle.dumps(content)
        else:
            data = mutate_bytes(originals[which], rng, count)
        path = os.path.join(directory, "mutated.pkl")
        with open(path, "wb") as file:
            file.write(data)
        for name in names:
            model = getattr(rankvane, name)()
            try:
                model.load_model(path)
            except Exception:
                continue
            LOADED.append(name)
            if model.doc_n > 10000:
                # A mutated count may ask for billions of scores; that is
                # a valid request this machine cannot serve.
                continue
            for use in (lambda: model.get_scores([["a", "b"], ["é", ""]]),
                        lambda: model.get_topk([["a"]], 1),
                        lambda: model.get_topk_docs([["b"]], ["d"] * 4, 1),
                        lambda: model.set_tf(*REWEIGHT[name]),
                        lambda: model.get_topk([["a", "c"]], 0),
                        lambda: model.set_idf(),
                        lambda: model.get_scores([["a", "t", "u", "x"]]),
                        lambda: [getattr(model, key) for key in dir(model) if not key.startswith("_")]):
                try:
                    use()
                except Exception:
                    pass
        try:
            rankvane.Base().load_corpus(path)
        except Exception:
            pass

    run()
    print("loaded", len(LOADED))
''')


def test_mutated_files_never_crash(tmp_path):
    examples = {"quick": "40", "thorough": "2000"}.get(os.environ.get("HYPOTHESIS_PROFILE"), "300")
    result = subprocess.run([sys.executable, "-c", FUZZ_SCRIPT, str(tmp_path), examples],
                            capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, (result.returncode, result.stdout[-3000:], result.stderr[-3000:])
    # Enough mutated files must load for the calls after loading to be exercised.
    loaded = int(result.stdout.split("loaded ")[1].split()[0])
    assert loaded >= int(examples) // 5, result.stdout
