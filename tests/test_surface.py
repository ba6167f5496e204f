"""The Python surface: classes, methods, docstrings, arguments, conversions."""

import math
import re
import types

import pytest

import rankvane

CLASS_ORDER = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
MODEL_CLASSES = CLASS_ORDER[1:]

# Per class: its own methods (registration order) as (name, arguments with
# defaults, docstring), then its own attributes in registration order.
SURFACE = {
    "Base": (
        [("init", ["corpus"], "Initialize the corpus"),
         ("set_idf", [], "Calculate the IDF values"),
         ("get_scores", ["queries"], "Get scores for queries"),
         ("get_topk", ["queries", "n=5"], "Get top-k scores and indices"),
         ("get_topk_docs", ["queries", "docs", "n=5"], "Get top-k documents"),
         ("save_corpus", ["filepath", "corpus"], "Save a corpus"),
         ("load_corpus", ["filepath"], "Save a corpus"),
         ("set_tf", ["k", "b"], "Set term frequency values"),
         ("set_model", ["corpus", "k", "b"], "Set a model"),
         ("save_model", ["filepath"], "Save a model"),
         ("load_model", ["filepath"], "Load a model")],
        ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq"],
    ),
    "TFIDF": (
        [("set_tf", [], "Set term frequency values"),
         ("set_idf", [], "Calculate the IDF values"),
         ("set_model", ["corpus"], "Set a TF-IDF model"),
         ("save_model", ["filepath"], "Save a TF-IDF model"),
         ("load_model", ["filepath"], "Load a TF-IDF model")],
        [],
    ),
    "BM25": (
        [("set_tf", ["k", "b"], "Set term frequency values"),
         ("set_model", ["corpus", "k=1.5", "b=0.75"], "Set a BM25 model"),
         ("save_model", ["filepath"], "Save a BM25 model"),
         ("load_model", ["filepath"], "Load a BM25 model")],
        ["k", "b"],
    ),
    "BM11": (
        [("set_tf", ["k"], "Set term frequency values"),
         ("set_model", ["corpus", "k=1.5"], "Set a BM11 model"),
         ("save_model", ["filepath"], "Save a BM11 model"),
         ("load_model", ["filepath"], "Load a BM11 model")],
        ["k"],
    ),
    "BM15": (
        [("set_tf", ["k"], "Set term frequency values"),
         ("set_model", ["corpus", "k=1.5"], "Set a BM15 model"),
         ("save_model", ["filepath"], "Save a BM15 model"),
         ("load_model", ["filepath"], "Load a BM15 model")],
        ["k"],
    ),
    "BM25L": (
        [("set_tf", ["k", "b", "delta"], "Set term frequency values"),
         ("set_model", ["corpus", "k=1.5", "b=0.75", "delta=1.0"], "Set a BM25L model"),
         ("save_model", ["filepath"], "Save a BM25L model"),
         ("load_model", ["filepath"], "Load a BM25L model")],
        ["k", "b", "delta"],
    ),
    "BM25Plus": (
        [("set_tf", ["k", "b", "delta"], "Set term frequency values"),
         ("set_model", ["corpus", "k=1.5", "b=0.75", "delta=1.0"], "Set a BM25Plus model"),
         ("save_model", ["filepath"], "Save a BM25Plus model"),
         ("load_model", ["filepath"], "Load a BM25Plus model")],
        ["k", "b", "delta"],
    ),
    "BM25T": (
        [("set_tf", ["k", "b", "eps", "max_iter"], "Set term frequency values"),
         ("compute_optimal_k", ["word", "k", "sum_log_c", "eps", "max_iter"], "Compute the optimal k"),
         ("set_model", ["corpus", "k=1.5", "b=0.75", "eps=0.05", "max_iter=100"], "Set a BM25T model"),
         ("save_model", ["filepath"], "Save a BM25T model"),
         ("load_model", ["filepath"], "Load a BM25T model")],
        ["k", "b", "eps", "max_iter", "optk_set"],
    ),
    "BM25F": (
        [("set_tf", ["field_n", "k", "b", "w"], "Set term frequency values"),
         ("set_idf", [], "Calculate the IDF values"),
         ("set_model", ["corpus", "k=1.5", "b=[0.75, 0.75]", "w=[3.0, 1.0]"], "Set a BM25F model"),
         ("save_model", ["filepath"], "Save a BM25F model"),
         ("load_model", ["filepath"], "Load a BM25F model"),
         ("get_topk_docs", ["queries", "docs", "n=5"], "Get top-k documents")],
        ["k", "b", "w", "field_avgdl", "field_dl", "total_df", "field_freq"],
    ),
}

METHODS = [(cls, name, args, doc) for cls, (methods, _) in SURFACE.items() for name, args, doc in methods]


def split_top_level(text):
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def parse_doc(function):
    """(method name, [arg or arg=default], class of self, docstring)."""
    signature, _, rest = function.__doc__.partition("\n")
    match = re.fullmatch(r"(\w+)\((.*)\) -> .+", signature)
    assert match, signature
    args = split_top_level(match.group(2))
    self_type = args[0].split(": ", 1)[1]
    described = []
    for arg in args[1:]:
        name, _, tail = arg.partition(": ")
        default = tail.rpartition(" = ")[2] if " = " in tail else None
        described.append(name if default is None else f"{name}={default}")
    return match.group(1), described, self_type, rest.strip()


def test_classes_in_registration_order():
    names = [name for name in vars(rankvane) if name in CLASS_ORDER]
    assert names == CLASS_ORDER
    public = [name for name in vars(rankvane) if not name.startswith("_")]
    assert public == CLASS_ORDER


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_class_module_base_and_doc(name):
    cls = getattr(rankvane, name)
    assert cls.__module__ == "rankvane"
    assert cls.__name__ == name
    assert cls.__doc__ is None
    if name == "Base":
        assert all(base.__module__ != "rankvane" for base in cls.__mro__[1:])
    else:
        assert cls.__bases__ == (rankvane.Base,)
        assert isinstance(cls(), rankvane.Base)
    assert rankvane.__doc__ is None


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_own_members_in_registration_order(name):
    cls = getattr(rankvane, name)
    methods, attributes = SURFACE[name]
    own = [key for key in vars(cls) if not key.startswith("_")]
    assert own == [method for method, _, _ in methods] + attributes
    for attribute in attributes:
        assert isinstance(vars(cls)[attribute], property)


@pytest.mark.parametrize("cls, name, args, doc", METHODS)
def test_method_signature_and_docstring(cls, name, args, doc):
    function = getattr(getattr(rankvane, cls), name)
    method, described, self_type, docstring = parse_doc(function)
    assert method == name
    assert self_type == f"rankvane.{cls}"
    assert described == args
    assert docstring == doc
    # Exactly one signature: no overloads merged with the base's version.
    assert "Overloaded" not in function.__doc__


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_constructor_takes_no_arguments(name):
    cls = getattr(rankvane, name)
    with pytest.raises(TypeError):
        cls(1)
    model = cls()
    assert model.doc_n == 0 and model.avgdl == 0.0
    assert (model.dl, model.df, model.idf, model.tf, model.freq) == ([], {}, {}, {}, [])


CORPUS = [["a", "b"], ["b", "c"], ["c"]]


@pytest.mark.parametrize("call", [
    lambda: rankvane.BM11().set_tf(1.2, 0.75),
    lambda: rankvane.BM15().set_tf(1.2, 0.75),
    lambda: rankvane.BM11().set_model(CORPUS, 1.2, 0.75),
    lambda: rankvane.TFIDF().set_tf(1.2, 0.75),
    lambda: rankvane.TFIDF().set_model(CORPUS, 1.2, 0.75),
    lambda: rankvane.BM25L().set_tf(1.2, 0.75),
    lambda: rankvane.BM25T().set_tf(1.2, 0.75),
    lambda: rankvane.BM25F().set_tf(1.2, 0.75),
    lambda: rankvane.BM25F().set_model(CORPUS),
    lambda: rankvane.BM25F().get_topk_docs([["a"]], ["x"], 0),
    lambda: rankvane.Base().set_model(CORPUS),
    lambda: rankvane.Base().set_tf(1.2),
    lambda: rankvane.TFIDF.set_idf(rankvane.BM25()),
    lambda: rankvane.BM25.set_tf(rankvane.BM11(), 1.2, 0.75),
    lambda: rankvane.BM25.k.__get__(rankvane.Base()),
], ids=lambda call: "")
def test_hidden_and_mismatched_calls_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def fitted(name, *args):
    model = getattr(rankvane, name)()
    model.set_model(CORPUS, *args)
    return model


def snapshot(model):
    return {name: getattr(model, name) for name in ("doc_n", "avgdl", "dl", "df", "idf", "tf", "freq")}


@pytest.mark.parametrize("name, args", [
    ("TFIDF", ()), ("BM11", (1.5,)), ("BM15", (1.5,)), ("BM25L", (1.5, 0.75, 1.0)),
    ("BM25Plus", (1.5, 0.75, 1.0)), ("BM25T", ()), ("BM25F", ()),
])
def test_base_forms_reach_base_empty_versions(name, args):
    model = getattr(rankvane, name)()
    corpus = [CORPUS] if name == "BM25F" else CORPUS
    model.set_model(corpus, *args)
    before = repr(snapshot(model))
    assert rankvane.Base.set_tf(model, 0.1, 0.2) is None
    assert rankvane.Base.set_model(model, [["z"]], 0.1, 0.2) is None
    assert repr(snapshot(model)) == before


def test_base_forms_reach_bm25_overrides():
    model = fitted("BM25")
    expected = rankvane.BM25()
    expected.set_model(CORPUS, 1.5, 0.75)
    expected.set_tf(0.4, 0.9)
    rankvane.Base.set_tf(model, 0.4, 0.9)
    assert repr(model.tf) == repr(expected.tf)
    assert (model.k, model.b) == (1.5, 0.75)
    rankvane.Base.set_model(model, [["q"], ["q", "r"]], 2.0, 0.5)
    assert (model.k, model.b, model.doc_n) == (2.0, 0.5, 2)
    assert sorted(model.tf) == ["q", "r"]


def test_keyword_arguments():
    model = rankvane.BM25T()
    model.set_model(corpus=CORPUS, max_iter=3, eps=0.5, b=0.25, k=2.0)
    assert (model.k, model.b, model.eps, model.max_iter) == (2.0, 0.25, 0.5, 3)
    assert model.compute_optimal_k(word="a", k=1.5, sum_log_c=0.0, eps=0.05, max_iter=0) == 1.5
    model.set_tf(k=1.5, b=0.75, eps=0.05, max_iter=10)
    assert model.get_topk(queries=[["a"]], n=1)[1] == [[0]]
    assert model.get_topk_docs(queries=[["a"]], docs=["x", "y", "z"], n=1) == [["x"]]
    field_model = rankvane.BM25F()
    field_model.set_model(corpus=[CORPUS], k=1.0, b=[0.5], w=[2.0])
    field_model.set_tf(field_n=1, k=1.0, b=[0.5], w=[2.0])
    assert field_model.w == [2.0]


def test_set_model_defaults():
    model = rankvane.BM25()
    model.set_model(CORPUS)
    assert (model.k, model.b) == (1.5, 0.75)
    model.set_model(CORPUS, b=0.5)
    assert (model.k, model.b) == (1.5, 0.5)
    for name in ("BM11", "BM15"):
        assert fitted(name).k == 1.5
    for name in ("BM25L", "BM25Plus"):
        model = fitted(name)
        assert (model.k, model.b, model.delta) == (1.5, 0.75, 1.0)


def test_attribute_reads_are_copies():
    model = fitted("BM25")
    first = model.df
    assert first is not model.df and first == model.df
    first["x"] = 1.0
    model.tf["a"][0] = 99.0
    model.freq[0]["a"] = 99
    model.dl.append(5)
    assert "x" not in model.df
    assert model.tf["a"][0] != 99.0
    assert model.freq[0]["a"] == 1
    assert model.dl == [2, 2, 1]
    model.df = {"x": 1}
    assert model.df == {"x": 1.0} and isinstance(model.df["x"], float)


@pytest.mark.parametrize("attribute, value, expected", [
    ("dl", (3, 4), [3, 4]),
    ("dl", range(3), [0, 1, 2]),
    ("dl", bytearray(b"\x03\x04"), [3, 4]),
    ("dl", [True, 2], [1, 2]),
    ("avgdl", 2, 2.0),
    ("avgdl", True, 1.0),
    ("avgdl", "object with __float__", None),
    ("doc_n", 7, 7),
    ("doc_n", True, 1),
    ("tf", {"a": (1, 2.5)}, {"a": [1.0, 2.5]}),
    ("tf", {b"a": [1.0]}, {"a": [1.0]}),
    ("freq", [{"a": 1}, {}], [{"a": 1}, {}]),
    ("idf", {"é": -1}, {"é": -1.0}),
])
def test_attribute_conversions(attribute, value, expected):
    model = rankvane.Base()
    if expected is None:
        class Floaty:
            def __float__(self):
                return 2.5
        value, expected = Floaty(), 2.5
    setattr(model, attribute, value)
    result = getattr(model, attribute)
    assert result == expected
    assert repr(result) == repr(expected)


@pytest.mark.parametrize("attribute, value", [
    ("dl", [-1]), ("dl", [1.5]), ("dl", "ab"), ("dl", b"ab"), ("dl", {1, 2}), ("dl", 3),
    ("dl", (x for x in [1])), ("dl", {1: 2}),
    ("avgdl", "1.0"), ("avgdl", None),
    ("doc_n", -1), ("doc_n", 1.0), ("doc_n", 2**64), ("doc_n", "3"),
    ("df", {"a": "x"}), ("df", {1: 1.0}), ("df", [("a", 1.0)]),
    ("df", types.MappingProxyType({"a": 1.0})),
    ("tf", {"a": 1.0}), ("tf", {"a": "ab"}),
    ("freq", [{"a": -1}]), ("freq", [{"a": 1.5}]), ("freq", {"a": 1}),
    ("idf", {"\ud800": 1.0}),
])
def test_attribute_conversion_failures_keep_the_member(attribute, value):
    model = fitted("BM25")
    before = repr(getattr(model, attribute))
    with pytest.raises(TypeError):
        setattr(model, attribute, value)
    assert repr(getattr(model, attribute)) == before


@pytest.mark.parametrize("name, attribute, good, bad", [
    ("BM25T", "max_iter", 2**32 - 1, 2**32),
    ("BM25T", "max_iter", 0, -1),
    ("BM25T", "optk_set", {"a": 1}, {"a": None}),
    ("BM25F", "b", [1, 0.5], 0.5),
    ("BM25F", "w", (2.0,), [None]),
    ("BM25F", "field_dl", [[1, 2], []], [[1.0]]),
    ("BM25F", "field_avgdl", [1.5], [[1.5]]),
    ("BM25F", "total_df", {"a": 2}, {"a": [2.0]}),
    ("BM25F", "field_freq", [[{"a": 1}]], [{"a": 1}]),
    ("BM25", "k", 2, "2"),
    ("BM25L", "delta", 0.5, None),
])
def test_model_attribute_conversions(name, attribute, good, bad):
    model = getattr(rankvane, name)()
    setattr(model, attribute, good)
    stored = getattr(model, attribute)
    with pytest.raises(TypeError):
        setattr(model, attribute, bad)
    assert repr(getattr(model, attribute)) == repr(stored)


def test_attribute_types():
    model = rankvane.BM25F()
    model.b = [1, 2]
    assert model.b == [1.0, 2.0] and all(isinstance(x, float) for x in model.b)
    bm25 = fitted("BM25")
    assert isinstance(bm25.b, float) and isinstance(bm25.k, float)
    assert isinstance(bm25.doc_n, int) and all(isinstance(x, int) for x in bm25.dl)
    bm25t = rankvane.BM25T()
    bm25t.max_iter = 2**32 - 1
    assert bm25t.max_iter == 2**32 - 1


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_attributes_cannot_be_deleted(name):
    model = getattr(rankvane, name)()
    for attribute in SURFACE["Base"][1] + SURFACE[name][1]:
        with pytest.raises(AttributeError):
            delattr(model, attribute)


def test_doc_n_assignment_is_used():
    model = rankvane.Base()
    model.doc_n = 7
    assert model.doc_n == 7
    assert model.get_scores([["a"]]) == [[0.0] * 7]
    model.tf = {"a": [1.0] * 9}
    model.idf = {"a": 2.0}
    model.doc_n = 3
    assert model.get_scores([["a"]]) == [[2.0] * 3]


@pytest.mark.parametrize("call", [
    lambda m: m.get_topk([["a"]], n=2.0),
    lambda m: m.get_topk([["a"]], n=-1),
    lambda m: m.get_topk([["a"]], n="1"),
    lambda m: m.get_topk([["a"]], n=2**64),
    lambda m: m.get_scores("a b"),
    lambda m: m.get_scores(["a b"]),
    lambda m: m.get_scores([["a", 1]]),
    lambda m: m.get_scores([{"a"}]),
    lambda m: m.get_scores(None),
    lambda m: m.get_topk_docs([["a"]], "abc", 1),
    lambda m: m.init([["a"], None]),
    lambda m: m.init([["\ud800"]]),
    lambda m: m.set_model(CORPUS, k="1"),
    lambda m: m.set_model(CORPUS, k=None),
    lambda m: m.set_model(CORPUS, 1.5, 0.75, 1.0),
    lambda m: m.set_model(),
    lambda m: m.set_tf(1.5, b=0.75, c=1.0),
    lambda m: m.save_model(None),
    lambda m: m.save_corpus("/nonexistent-directory/x", [1]),
], ids=lambda call: "")
def test_argument_conversion_failures(call):
    model = fitted("BM25")
    before = repr(snapshot(model))
    with pytest.raises(TypeError):
        call(model)
    assert repr(snapshot(model)) == before


def test_accepted_argument_forms():
    model = fitted("BM25")
    assert model.get_topk([["a"]], n=True) == model.get_topk([["a"]], 1)
    assert model.get_scores([("a", "b")]) == model.get_scores([["a", "b"]])
    assert model.get_scores(((b"a",),)) == model.get_scores([["a"]])

    class Index:
        def __index__(self):
            return 2
    assert model.get_topk([["a"]], n=Index()) == model.get_topk([["a"]], 2)
    other = rankvane.BM25()
    other.set_model(tuple(tuple(doc) for doc in CORPUS), k=1, b=True)
    assert (other.k, other.b) == (1.0, 1.0)


def test_bytes_tokens_are_their_bytes():
    model = rankvane.Base()
    model.init([[b"a", "a", bytearray(b"b")], ["é".encode()]])
    assert model.freq == [{"a": 2, "b": 1}, {"é": 1}]
    model.init([[b"\xff"]])
    assert model.dl == [1]
    with pytest.raises(UnicodeDecodeError):
        model.df


def test_second_init_call_keeps_the_model():
    model = fitted("BM25")
    before = repr(snapshot(model))
    assert model.__init__() is None
    assert repr(snapshot(model)) == before


def test_python_subclasses_do_not_change_internal_calls():
    class Loud(rankvane.BM25):
        def set_tf(self, k, b):
            raise AssertionError("internal calls reach the C++ set_tf only")

    model = Loud()
    model.set_model(CORPUS, 1.5, 0.75)
    assert repr(model.tf) == repr(fitted("BM25").tf)
    assert isinstance(model, rankvane.Base)


def test_subclass_without_base_init_is_type_error():
    class Forgetful(rankvane.BM25):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        Forgetful().get_scores([["a"]])


def test_assigning_attributes_recomputes_nothing():
    model = fitted("BM25")
    tf, idf = model.tf, model.idf
    model.k = 9.0
    model.b = 0.0
    model.df = {"a": 100.0}
    model.dl = [7, 7, 7]
    model.avgdl = 1.0
    assert repr((model.tf, model.idf)) == repr((tf, idf))
    assert (model.k, model.b) == (9.0, 0.0)


class Documents(__import__("collections").abc.Sequence):
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


@pytest.mark.parametrize("corpus, freq", [
    ([("a", b"b", bytearray(b"c"))], [{"a": 1, "b": 1, "c": 1}]),
    (Documents([Documents(["a", "a"]), ()]), [{"a": 2}, {}]),
    ((["é"], ("", "")), [{"é": 1}, {"": 2}]),
])
def test_corpus_forms_accepted(corpus, freq):
    model = rankvane.Base()
    model.init(corpus)
    assert model.freq == freq
    field_model = rankvane.BM25F()
    field_model.set_model([corpus, corpus])
    assert field_model.field_freq == [freq, freq]


@pytest.mark.parametrize("corpus", [
    {"a": ["b"]}, (doc for doc in [["a"]]), iter([["a"]]), [range(3)], ["ab"], [[["a"]]], [b"ab"],
    [["a", None]], [{"a", "b"}], "abc", [["\udcff"]], [["a"], 5],
], ids=lambda corpus: type(corpus).__name__)
def test_corpus_forms_refused(corpus):
    model = fitted("BM25")
    before = repr(snapshot(model))
    with pytest.raises(TypeError):
        model.init(corpus)
    with pytest.raises(TypeError):
        model.set_model(corpus)
    with pytest.raises(TypeError):
        model.get_scores(corpus)
    with pytest.raises(TypeError):
        rankvane.BM25F().set_model([corpus])
    assert repr(snapshot(model)) == before
