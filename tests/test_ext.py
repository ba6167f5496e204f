"""rankvane_ext works on the objects rankvane creates, through one shared core."""

import gc
import os
import subprocess
import sys

import pytest

import rankvane
import rankvane_ext

CLASSES = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]


def corpus(docs, words=50):
    return [[f"w{(d * 7 + t * 3) % words}" for t in range(d % 9 + 1)] for d in range(docs)]


def fitted(name, docs):
    model = getattr(rankvane, name)()
    if name == "BM25F":
        model.set_model([corpus(docs), corpus(docs, 80)])
    elif name == "Base":
        model.init(corpus(docs))
    else:
        model.set_model(corpus(docs))
    return model


@pytest.mark.parametrize("name", CLASSES)
def test_memory_usage_counts_what_the_model_holds(name):
    empty = rankvane_ext.memory_usage(getattr(rankvane, name)())
    small = rankvane_ext.memory_usage(fitted(name, 100))
    large = rankvane_ext.memory_usage(fitted(name, 4000))
    assert 0 <= empty < small < large
    # Postings, not vocabulary x documents: 40x the documents costs well under 40x^2.
    assert large < small * 400


def test_memory_usage_follows_refits_and_attribute_writes():
    model = fitted("BM25", 4000)
    before = rankvane_ext.memory_usage(model)
    model.set_model(corpus(10))
    assert rankvane_ext.memory_usage(model) < before
    model.tf = {"x": [0.5] * 10_000}
    # One column of a single fill value holds no listed entries.
    assert rankvane_ext.memory_usage(model) < before


@pytest.mark.parametrize("argument", [None, "BM25", rankvane])
def test_memory_usage_refuses_what_is_not_a_model(argument):
    with pytest.raises(TypeError):
        rankvane_ext.memory_usage(argument)


def test_python_subclasses_are_models_too():
    class Mine(rankvane.BM25):
        pass

    model = Mine()
    model.set_model(corpus(100))
    assert rankvane_ext.memory_usage(model) > 0


def test_both_modules_load_one_core():
    """One copy of the core library in the process, linked by both modules."""
    code = (
        "import rankvane, rankvane_ext\n"
        "maps = open('/proc/self/maps').read().split('\\n')\n"
        "print(sorted({line.split()[-1] for line in maps if 'librankvane_core' in line}))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    paths = eval(out)
    assert len(paths) == 1, paths
    for module in (rankvane, rankvane_ext):
        linked = subprocess.run(["ldd", module.__file__], capture_output=True, text=True, check=True).stdout
        assert os.path.realpath(paths[0]) in {
            os.path.realpath(line.split("=>")[1].split()[0]) for line in linked.splitlines() if "librankvane_core" in line
        }, linked



@pytest.mark.parametrize("name", ["TFIDF", "BM25", "BM25L", "BM25T", "BM25F"])
@pytest.mark.parametrize("n", [0, 1, 10, 300])
def test_array_results_hold_the_list_results(name, n):
    np = pytest.importorskip("numpy")
    model = fitted(name, 300)
    # At n = 300 the batch returns every document many times over: the
    # lists then share one int per document.
    queries = [["w1", "w2"], [], ["w3", "w3", "unknown"], ["w49"]] * (5 if n == 300 else 1)
    scores, indices = rankvane_ext.topk_arrays(model, queries, n)
    list_scores, list_indices = model.get_topk(queries, n)
    assert scores.dtype == np.float64 and indices.dtype == np.int64
    assert scores.shape == indices.shape == (len(queries), n)
    assert [[repr(s) for s in row] for row in scores.tolist()] == [[repr(s) for s in row] for row in list_scores]
    assert indices.tolist() == list_indices
    assert all(type(index) is int for row in list_indices for index in row)
    dense = rankvane_ext.scores_array(model, queries)
    assert dense.dtype == np.float64 and dense.shape == (len(queries), 300)
    assert [[repr(s) for s in row] for row in dense.tolist()] == [
        [repr(s) for s in row] for row in model.get_scores(queries)
    ]


@pytest.mark.parametrize("enabled", [True, False], ids=["collector-on", "collector-off"])
def test_list_results_leave_the_collector_as_they_found_it(enabled):
    # The lists are built with the collector paused; it must come back as the
    # caller had it, and the lists must stay tracked so that a cycle a caller
    # makes through them is still collected.
    model = fitted("BM25", 300)
    was_enabled = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        scores, indices = model.get_topk([["w1", "w2"], ["w3"]] * 400, 300)
        assert gc.isenabled() is enabled
        dense = model.get_scores([["w1"], ["w49"]])
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was_enabled else gc.disable)()
    assert all(gc.is_tracked(rows) for rows in (scores, indices, dense, scores[0], indices[-1], dense[1]))


def test_array_results_raise_as_the_list_forms():
    model = fitted("BM25", 30)
    with pytest.raises(IndexError, match="Parameter 'n' exceeds the document length."):
        rankvane_ext.topk_arrays(model, [["w1"]], 31)
    with pytest.raises(TypeError):
        rankvane_ext.scores_array(model, ["w1"])


def test_numpy_is_imported_only_when_arrays_are_asked_for():
    code = (
        "import sys, rankvane, rankvane_ext\n"
        "m = rankvane.BM25(); m.set_model([['a'], ['b']]); m.get_topk([['a']], 1)\n"
        "before = 'numpy' in sys.modules\n"
        "rankvane_ext.topk_arrays(m, [['a']], 1)\n"
        "print(before, 'numpy' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "True"]
