"""Fuzzing: no value and no file may crash or hang the interpreter.

Every writable attribute gets random and malformed values (wrong lengths,
huge counts, NaN and infinities, byte-string tokens that are not UTF-8,
empty tables), then every method of the class runs in a random order; model
and corpus files are mutated byte-wise and value-wise and loaded by every
class. Each call must end in a result or an ordinary Python exception.

A crash takes the whole pytest run down, which is the signal; a call that
hangs is ended by a watchdog that dumps the stack and exits. The sanitizer
build (tools/sanitize_tests.sh) runs this file too, which turns silent
out-of-bounds reads into failures.

RANKVANE_FUZZ_EXAMPLES sets the number of examples per target (default: the
active hypothesis profile's max_examples). The number of cases each target
ran is printed to stderr at the end of the module.
"""

import faulthandler
import math
import os
import pickle
import pickletools
import sys
from collections import Counter
from contextlib import contextmanager

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import rankvane

EXAMPLES = int(os.environ.get("RANKVANE_FUZZ_EXAMPLES", "0")) or settings().max_examples
fuzz = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
        HealthCheck.filter_too_much,
        HealthCheck.function_scoped_fixture,
    ],
)

# Seconds one example may take before it counts as a hang.
HANG_SECONDS = float(os.environ.get("RANKVANE_FUZZ_HANG_SECONDS", "120"))

# get_scores returns one float per document: above this many documents the
# result itself would not fit in memory, which is not a fault. The sanitizer
# stage lowers it: a million Python floats per query cost minutes there and
# take no native path a smaller dense count does not.
DENSE_LIMIT = int(os.environ.get("RANKVANE_FUZZ_DENSE_LIMIT", 10**6))

EXPECTED = (
    TypeError,  # also conversions that reject a value
    ValueError,  # includes UnicodeDecodeError
    IndexError,
    KeyError,
    RuntimeError,
    OverflowError,
    MemoryError,
    OSError,
    EOFError,
    pickle.UnpicklingError,
)

CLASSES = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]

CASES = Counter()


@pytest.fixture(scope="module", autouse=True)
def report_case_counts(request):
    yield
    lines = [f"fuzz cases per target ({sum(CASES.values())} in all):"]
    lines += [f"  {target}: {n}" for target, n in sorted(CASES.items())]
    # Shown even when output is captured: the counts go into the closing note.
    capture = request.config.pluginmanager.get_plugin("capturemanager")
    if capture is not None:
        with capture.global_and_fixture_disabled():
            print("\n" + "\n".join(lines), file=sys.stderr)
    else:
        print("\n".join(lines), file=sys.stderr)


@contextmanager
def watchdog():
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def attempt(fn, *args):
    """Call fn; return ("ok", result) or ("raised", exception)."""
    try:
        return "ok", fn(*args)
    except EXPECTED as e:
        return "raised", e


# ---------------------------------------------------------------- strategies

BAD_BYTES = [b"\xff", b"\xc3", b"a\x80b", b"\xed\xa0\x80"]
tokens = st.one_of(
    st.sampled_from(["a", "b", "c", "d", "", "a\x00b", "\u00e9", "\U0001f600"]),
    st.sampled_from(BAD_BYTES),
    st.text(max_size=3),
)
floats = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, -1.0, math.nan, math.inf, -math.inf, 1e308, 5e-324]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-(2**70), 2**70),
    st.booleans(),
)
HUGE_COUNTS = [2**32 - 1, 2**32, 2**40, 2**62, 2**63, 2**64 - 1]
counts = st.one_of(st.integers(0, 12), st.sampled_from(HUGE_COUNTS))
# doc_n either fits in memory as a dense list or is far beyond any memory.
doc_ns = st.one_of(st.integers(0, 12), st.sampled_from([DENSE_LIMIT, 2**40, 2**62, 2**64 - 1]))


def lists(elem, max_size=6):
    return st.lists(elem, max_size=max_size)


weight_lists = st.lists(floats, max_size=14)
corpus = lists(lists(tokens, 5), 7)
queries = lists(lists(tokens, 4), 3)
field_corpus = st.one_of(
    lists(corpus, 3),
    # every field lists the same number of documents, as a fit needs
    st.integers(0, 3).flatmap(
        lambda f: st.integers(0, 5).flatmap(
            lambda d: st.lists(st.lists(lists(tokens, 4), min_size=d, max_size=d),
                               min_size=f, max_size=f)
        )
    ),
)
table = st.dictionaries(tokens, floats, max_size=6)
weights = st.dictionaries(tokens, weight_lists, max_size=6)
freq = lists(st.dictionaries(tokens, counts, max_size=4))

ATTRIBUTE_VALUES = {
    "doc_n": doc_ns,
    "avgdl": floats,
    "dl": lists(counts, 14),
    "df": table,
    "idf": table,
    "tf": weights,
    "freq": freq,
    "k": floats,
    "b": floats,
    "delta": floats,
    "eps": floats,
    "max_iter": st.one_of(st.integers(0, 50), st.just(2**32 - 1)),
    "optk_set": table,
    "w": lists(floats),
    "field_avgdl": lists(floats),
    "field_dl": lists(lists(counts, 14), 4),
    "total_df": table,
    "field_freq": lists(freq, 4),
}
BM25F_LISTS = {"b", "w"}  # BM25F's b is a list; everyone else's is a float

# Values that no attribute accepts.
MALFORMED = st.sampled_from(
    [None, object(), "ab", {1: 2.0}, [None], {"a": None}, [[None]], [{"a": -1}], {2, 3}]
)
# ... and those that a count or a list refuses but a float would take.
MALFORMED_UNLESS_FLOAT = st.sampled_from([-1, 2**64, 1.5, math.nan])


def attributes_of(name):
    cls = getattr(rankvane, name)
    return [
        a for k in cls.__mro__ for a, v in vars(k).items() if isinstance(v, property)
    ]


def attribute_value(cls_name, attr):
    if cls_name == "BM25F" and attr in BM25F_LISTS:
        return lists(floats)
    return ATTRIBUTE_VALUES[attr]


def is_float_attribute(cls_name, attr):
    return attr in {"avgdl", "k", "b", "delta", "eps"} and not (
        cls_name == "BM25F" and attr in BM25F_LISTS
    )


# Per class: the extra arguments of set_tf and set_model after the corpus.
small_max_iter = st.integers(0, 60)  # the search runs max_iter rounds per term
field_ns = st.one_of(st.integers(0, 5), st.sampled_from([2**32, 2**64 - 1]))
TF_ARGS = {
    "Base": st.tuples(floats, floats),
    "TFIDF": st.just(()),
    "BM25": st.tuples(floats, floats),
    "BM11": st.tuples(floats),
    "BM15": st.tuples(floats),
    "BM25L": st.tuples(floats, floats, floats),
    "BM25Plus": st.tuples(floats, floats, floats),
    "BM25T": st.tuples(floats, floats, floats, small_max_iter),
    "BM25F": st.tuples(field_ns, floats, lists(floats), lists(floats)),
}
MODEL_ARGS = dict(TF_ARGS, TFIDF=st.just(()), BM25F=st.tuples(floats, lists(floats), lists(floats)))

records = lists(st.dictionaries(st.sampled_from(["title", "text"]), st.text(max_size=3), max_size=2), 8)
doc_strings = lists(st.one_of(st.text(max_size=4), st.sampled_from(BAD_BYTES)), 8)
top_ns = st.one_of(st.integers(0, 8), st.sampled_from([2**32, 2**64 - 1]))


def method_calls(cls_name, path):
    """Strategies for one call of every method of the class, by name."""
    model_corpus = field_corpus if cls_name == "BM25F" else corpus
    calls = {
        "init": st.tuples(corpus),
        "set_idf": st.just(()),
        "set_tf": TF_ARGS[cls_name],
        "set_model": st.tuples(model_corpus).flatmap(
            lambda c: MODEL_ARGS[cls_name].map(lambda rest: c + tuple(rest))
        ),
        "get_scores": st.tuples(queries),
        "get_topk": st.tuples(queries, top_ns),
        "get_topk_docs": st.tuples(queries, records if cls_name == "BM25F" else doc_strings, top_ns),
        "save_model": st.just((path,)),
        "load_model": st.just((path,)),
        "save_corpus": st.tuples(st.just(path + ".corpus"), doc_strings),
        "load_corpus": st.just((path + ".corpus",)),
    }
    if cls_name == "BM25T":
        calls["compute_optimal_k"] = st.tuples(tokens, floats, floats, floats, small_max_iter)
    return calls


def read_every_attribute(model, cls_name):
    """Every attribute must read back as a value or as UnicodeDecodeError."""
    for attr in attributes_of(cls_name):
        try:
            getattr(model, attr)
        except UnicodeDecodeError:
            pass


def snapshot(model, attr):
    try:
        return pickle.dumps(getattr(model, attr))
    except UnicodeDecodeError:
        return None


def fitted(cls_name, corpus_value):
    model = getattr(rankvane, cls_name)()
    if cls_name == "BM25F":
        model.set_model([corpus_value, corpus_value], 1.2, [0.75, 0.5], [2.0, 1.0])
    elif cls_name == "TFIDF":
        model.set_model(corpus_value)
    elif cls_name != "Base":
        model.set_model(corpus_value)
    else:
        model.init(corpus_value)
        model.set_idf()
    return model


FIT_CORPUS = [["a", "b", "b"], ["b", "c"], ["c", "d", "a"], [], ["\u00e9"]]


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    return tmp_path_factory.mktemp("fuzz")


# ------------------------------------------------- attributes, then methods


@pytest.mark.parametrize("cls_name", CLASSES)
@fuzz
@given(data=st.data())
def test_attributes_then_every_method(cls_name, data, workdir):
    CASES[f"attributes+methods {cls_name}"] += 1
    path = str(workdir / f"{cls_name}.model")
    with watchdog():
        start_fitted = data.draw(st.booleans(), label="start fitted")
        model = fitted(cls_name, FIT_CORPUS) if start_fitted else getattr(rankvane, cls_name)()

        attrs = attributes_of(cls_name)
        for attr in data.draw(st.lists(st.sampled_from(attrs), max_size=8), label="writes"):
            if data.draw(st.integers(0, 4), label="malformed?") == 0:
                bad = data.draw(
                    MALFORMED if is_float_attribute(cls_name, attr)
                    else st.one_of(MALFORMED, MALFORMED_UNLESS_FLOAT),
                    label=f"bad {attr}",
                )
                before = snapshot(model, attr)
                with pytest.raises(TypeError):
                    setattr(model, attr, bad)
                assert snapshot(model, attr) == before, f"failed write changed {attr}"
            else:
                value = data.draw(attribute_value(cls_name, attr), label=attr)
                setattr(model, attr, value)

        calls = method_calls(cls_name, path)
        for name in data.draw(st.permutations(sorted(calls)), label="order"):
            args = data.draw(calls[name], label=name)
            if name == "get_scores" and model.doc_n > DENSE_LIMIT:
                continue
            attempt(getattr(model, name), *args)
        read_every_attribute(model, cls_name)


@pytest.mark.parametrize("cls_name", CLASSES)
@fuzz
@given(doc_n=st.sampled_from([2**32, 2**40, 2**62, 2**64 - 1]), q=queries, n=st.integers(0, 3),
       tf_len=st.integers(0, 4))
def test_huge_document_count_with_small_n(cls_name, doc_n, q, n, tf_len):
    # tf lists far shorter than the document count: scoring must refuse or
    # stay sparse, never read past a list.
    CASES[f"huge doc_n {cls_name}"] += 1
    with watchdog():
        model = fitted(cls_name, FIT_CORPUS)
        model.tf = {t: [1.0] * tf_len for t in ["a", "b", "zz"]}
        model.doc_n = doc_n
        status, result = attempt(model.get_topk, q, n)
        if status == "ok":
            scores, indices = result
            assert all(len(s) == n for s in scores)
            assert all(0 <= i < doc_n for row in indices for i in row)
        docs = [{"title": "x"}] * 3 if cls_name == "BM25F" else ["x"] * 3
        attempt(model.get_topk_docs, q, docs, n)


@pytest.mark.parametrize("n", [2**32, 2**36])
def test_a_top_n_larger_than_memory_raises_memory_error_before_allocating(n):
    # Refused up front: an allocation that fails mid-way aborts the process
    # under AddressSanitizer, which cannot throw from operator new.
    model = fitted("BM25", FIT_CORPUS)
    model.tf = {}  # no weight list shorter than the documents: every one is untouched
    model.doc_n = 2**40
    with pytest.raises(MemoryError):
        model.get_topk([["a"]], n)


@fuzz
@given(field_n=field_ns, k=floats, b=lists(floats), w=lists(floats),
       fields=st.integers(0, 3), shrink=st.integers(0, 3))
def test_bm25f_set_tf_with_odd_field_counts(field_n, k, b, w, fields, shrink):
    CASES["BM25F.set_tf field_n"] += 1
    with watchdog():
        model = rankvane.BM25F()
        model.set_model([FIT_CORPUS] * fields, 1.2, [0.75] * fields, [1.0] * fields)
        # per-field tables cut short independently of each other
        if shrink == 1:
            model.field_dl = model.field_dl[:-1]
        elif shrink == 2:
            model.field_freq = [f[:-1] for f in model.field_freq]
        elif shrink == 3:
            model.field_avgdl = []
        attempt(model.set_tf, field_n, k, b, w)
        status, scores = attempt(model.get_scores, [["a", "b"], ["zz"]])
        if status == "ok":
            assert all(len(s) == model.doc_n for s in scores)


# ------------------------------------------------------------ model files


def saved_files(workdir):
    files = {}
    for cls_name in CLASSES[1:]:
        path = workdir / f"valid-{cls_name}.pkl"
        fitted(cls_name, FIT_CORPUS).save_model(str(path))
        files[cls_name] = path.read_bytes()
    path = workdir / "valid-corpus.pkl"
    rankvane.Base().save_corpus(str(path), ["first doc", "second", "\u00e9"])
    files["corpus"] = path.read_bytes()
    return files


@pytest.fixture(scope="module")
def valid_files(workdir):
    return saved_files(workdir)


def exercise_loaded(model, cls_name):
    """Use a model that a (possibly damaged) file was loaded into."""
    if model.doc_n <= DENSE_LIMIT:
        attempt(model.get_scores, [["a", "b"], ["c"], []])
    attempt(model.get_topk, [["a", "d"]], 1)
    docs = [{"title": "t"}] * 5 if cls_name == "BM25F" else ["d"] * 5
    attempt(model.get_topk_docs, [["b"]], docs, 2)
    tf_args = {
        "Base": (1.2, 0.75), "TFIDF": (), "BM25": (1.2, 0.75), "BM11": (1.2,),
        "BM15": (1.2,), "BM25L": (1.2, 0.75, 0.5), "BM25Plus": (1.2, 0.75, 0.5),
        "BM25T": (1.2, 0.75, 0.05, 20), "BM25F": (2, 1.2, [0.75, 0.75], [1.0, 1.0]),
    }[cls_name]
    attempt(model.set_tf, *tf_args)
    if model.doc_n <= DENSE_LIMIT:
        attempt(model.get_scores, [["a", "b"]])
    if cls_name in ("TFIDF", "BM25F"):
        attempt(model.set_idf)
    read_every_attribute(model, cls_name)


def load_everywhere(path):
    """Load one file into every class and as a corpus file."""
    for cls_name in CLASSES:
        model = getattr(rankvane, cls_name)()
        status, _ = attempt_any(model.load_model, str(path))
        if status == "ok":
            exercise_loaded(model, cls_name)
    attempt_any(rankvane.Base().load_corpus, str(path))


def attempt_any(fn, *args):
    # Unpickling damaged bytes may raise nearly anything pickle can raise
    # (AttributeError, ModuleNotFoundError, struct errors...). Only a crash or
    # SystemError (an exception set while a C function reports success, or
    # the reverse) is a fault.
    try:
        return "ok", fn(*args)
    except SystemError:
        raise
    except Exception as e:  # noqa: BLE001
        return "raised", e


mutation = st.one_of(
    st.tuples(st.just("flip"), st.integers(0, 10**6), st.integers(1, 255)),
    st.tuples(st.just("truncate"), st.integers(0, 10**6), st.just(0)),
    st.tuples(st.just("append"), st.binary(min_size=1, max_size=16), st.just(0)),
    st.tuples(st.just("insert"), st.integers(0, 10**6), st.binary(min_size=1, max_size=4)),
)


def mutate(blob, ops):
    data = bytearray(blob)
    for op, a, b in ops:
        if not data:
            data = bytearray(b"\x80")
        if op == "flip":
            data[a % len(data)] ^= b
        elif op == "truncate":
            del data[a % len(data):]
        elif op == "append":
            data += a
        else:
            i = a % (len(data) + 1)
            data[i:i] = b
    return bytes(data)


def memo_bomb(blob):
    """True when the pickle stores into a huge memo slot.

    The interpreter's unpickler grows its memo to the slot index and clears
    it, so a damaged PUT index costs gigabytes and seconds inside pickle
    itself before any module code runs; such cases test nothing here.
    """
    try:
        for op, arg, _ in pickletools.genops(blob):
            if op.name in ("PUT", "BINPUT", "LONG_BINPUT") and int(arg) > 10**5:
                return True
    except Exception:  # noqa: BLE001 - damaged data ends the scan
        pass
    return False


@pytest.mark.parametrize("source", CLASSES[1:] + ["corpus"])
@fuzz
@given(ops=st.lists(mutation, min_size=1, max_size=4))
def test_damaged_files_load_or_raise(source, ops, valid_files, workdir):
    blob = mutate(valid_files[source], ops)
    assume(not memo_bomb(blob))
    CASES[f"damaged bytes {source}"] += 1
    path = workdir / f"damaged-{source}.pkl"
    path.write_bytes(blob)
    with watchdog():
        load_everywhere(path)


def value_for_key(key):
    """Values of the right shape and of the wrong one, for a file key."""
    shaped = {
        "b": st.one_of(floats, lists(floats)),
        "w": lists(floats),
        "field_df": lists(table, 4),
        "corpus": st.one_of(lists(st.one_of(st.text(max_size=3), st.integers())),
                            st.tuples(st.text(max_size=3)), st.integers()),
    }.get(key, ATTRIBUTE_VALUES.get(key, floats))
    wrong = st.sampled_from(
        [None, "ab", -1, 2**64, 1.5, math.nan, [], {}, [[]], [None], {"a": None}, b"\xff"]
    )
    return st.one_of(shaped, wrong)


@pytest.mark.parametrize("source", CLASSES[1:] + ["corpus"])
@fuzz
@given(data=st.data())
def test_edited_files_load_or_raise(source, data, valid_files, workdir):
    # Well-formed pickles whose values are inconsistent or of the wrong type:
    # the loaders and everything run afterwards must cope.
    CASES[f"edited values {source}"] += 1
    content = pickle.loads(valid_files[source])
    keys = sorted(content)
    for key in data.draw(st.lists(st.sampled_from(keys), max_size=4), label="keys"):
        action = data.draw(st.sampled_from(["replace", "replace", "delete"]), label=key)
        if action == "delete":
            content.pop(key, None)
        else:
            content[key] = data.draw(value_for_key(key), label=f"{key} value")
    shape = data.draw(st.sampled_from(["dict", "pairs", "other"]), label="container")
    if shape == "pairs":
        content = list(content.items())
    elif shape == "other":
        content = data.draw(st.sampled_from([None, 3, "corpus", [1, 2], [("a",)]]))
    path = workdir / f"edited-{source}.pkl"
    path.write_bytes(pickle.dumps(content))
    with watchdog():
        load_everywhere(path)


@pytest.mark.parametrize("source", CLASSES[1:])
def test_every_loader_reads_every_valid_file(source, valid_files, workdir):
    # The undamaged files through every class: the baseline the fuzz mutates.
    CASES[f"valid file {source}"] += 1
    path = workdir / f"valid-{source}.pkl"
    path.write_bytes(valid_files[source])
    model = getattr(rankvane, source)()
    model.load_model(str(path))
    assert model.doc_n == len(FIT_CORPUS)
    load_everywhere(path)
