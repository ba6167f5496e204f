"""Index files (rankvane_ext.save_index / load_index): exact round trips,
the file layout other programs read, atomic saving, and refusal of damaged
or forged files."""

import marshal
import math
import os
import pickle

import numpy as np
import pytest
from hypothesis import given

import rankvane
import rankvane_ext
from index_file_tools import as_version_1, as_version_2, join, read_raw, split, unpack_blocks, write_raw, xxh64
from strategies import corpora, field_corpora
from test_persistence import CORPUS, FIELDS, QUERIES, RE_WEIGHT, fitted, other_fitted

CLASSES = ["Base"] + list(RE_WEIGHT)
MORE_QUERIES = QUERIES + [["stale", "a"], ["x", "c", "x"]]


def fitted_model(name, corpus=None):
    if name != "Base":
        return fitted(name, corpus)
    model = rankvane.Base()
    model.init(CORPUS if corpus is None else corpus)
    model.set_idf()
    return model


def attributes(model):
    """Every attribute of the model's rankvane class (not the ext class's
    options), as marshal bytes: -0.0, NaN bits and key order count."""
    cls = getattr(rankvane, class_name(model))
    names = [name for name in dir(cls) if not name.startswith("_") and not callable(getattr(model, name))]
    return {name: marshal.dumps(getattr(model, name), 2) for name in names}


def same_results(model, queries):
    results = [model.get_scores(queries)]
    for n in sorted({0, 1, min(3, model.doc_n), model.doc_n}):
        if n <= model.doc_n:
            results.append(model.get_topk(queries, n))
            results.append(rankvane_ext.topk_arrays(model, queries, n)[1].tolist())
    return marshal.dumps(results, 2)


def class_name(model):
    """The rankvane class the model is an instance of (subclasses included)."""
    return next(cls.__name__ for cls in type(model).__mro__ if cls.__module__ == "rankvane")


def round_trip(model, tmp_path, mmap=False, name="model.idx"):
    path = str(tmp_path / name)
    rankvane_ext.save_index(model, path)
    return rankvane_ext.load_index(path, mmap=mmap)


def assert_indistinguishable(loaded, model, tmp_path, queries=MORE_QUERIES):
    # Every file loads as the rankvane_ext class, a subclass of the saved one's.
    assert type(loaded) is getattr(rankvane_ext, class_name(model))
    assert isinstance(loaded, getattr(rankvane, class_name(model)))
    assert attributes(loaded) == attributes(model)
    assert same_results(loaded, queries) == same_results(model, queries)
    # Queries may enter idf entries: both models enter the same ones, in order.
    assert attributes(loaded) == attributes(model)
    model.save_model(str(tmp_path / "a.pkl"))
    loaded.save_model(str(tmp_path / "b.pkl"))
    if isinstance(model, tuple(getattr(rankvane, name) for name in RE_WEIGHT)):
        assert (tmp_path / "a.pkl").read_bytes() == (tmp_path / "b.pkl").read_bytes()


# --- round trips --------------------------------------------------------------

def manual(name):
    """Statistics written from Python (more counts than doc_n, a count past
    one byte, a tf key no fit produces), then the weights and idf computed
    from them."""
    model = getattr(rankvane, name)()
    if name == "BM25F":
        model.set_model(FIELDS)
        model.field_avgdl = [2.0, 0.5]
        model.total_df = {"x": 2.0, "a": 1.0}
        model.k = 0.25
        model.set_idf()
        model.set_tf(2, 1.2, [0.1, 1.0], [2.0, -1.0])
        return model
    model.tf = {"stale": [0.5, math.nan, -0.0]}
    model.doc_n = 3
    model.dl = [2, 0, 5, 7]
    model.avgdl = 2.5
    model.freq = [{"b": 2, "a": 1}, {}, {"c": 300, "a": 1}, {"z": 1}]
    model.df = {"c": 1.0, "a": 2.0, "b": 1.0}
    model.idf = {"b": -0.0}
    model.set_idf()
    model.set_tf(*RE_WEIGHT.get(name, ()))
    return model


def odd_weights(name):
    """Weights that hold NaN, infinities and signed zeros."""
    if name == "Base":
        model = rankvane.Base()
        model.doc_n = 6
        model.tf = {"t": [math.nan, math.inf, -math.inf, -0.0, 0.0, 5e-324], "u": [1.0] * 6, "v": [-0.0] * 7}
        model.idf = {"t": math.nan, "u": -0.0}
        return model
    model = fitted_model(name)
    weird = {"BM25": (math.nan, 0.75), "BM11": (-1.0,), "BM15": (math.inf,), "BM25L": (1.5, math.inf, -0.0),
             "BM25Plus": (0.0, 1.0, math.nan), "BM25T": (-0.5, math.nan, 0.05, 10), "TFIDF": (),
             "BM25F": (2, -1.0, [math.inf, 0.75], [math.nan, -0.0])}[name]
    model.set_tf(*weird)
    return model


def queried(name):
    """A model whose idf gained entries from queries before it was saved."""
    model = fitted_model(name)
    model.tf = {"stale": [2.0] * model.doc_n, **model.tf, "late": [1.0] * (model.doc_n + 2)}
    model.get_scores([["late", "stale"], ["a"]])
    return model


BUILDERS = {"fitted": fitted_model, "manual": manual, "odd weights": odd_weights, "queried": queried}


@pytest.mark.parametrize("mmap", [False, True], ids=["read", "mapped"])
@pytest.mark.parametrize("build", BUILDERS)
@pytest.mark.parametrize("name", CLASSES)
def test_loaded_model_is_indistinguishable(name, build, mmap, tmp_path):
    if build == "manual" and name == "Base":
        pytest.skip("Base has no weights of its own to compute")
    model = BUILDERS[build](name)
    assert_indistinguishable(round_trip(model, tmp_path, mmap), model, tmp_path)


@pytest.mark.parametrize("name", CLASSES)
def test_new_object_round_trips(name, tmp_path):
    model = getattr(rankvane, name)()
    assert_indistinguishable(round_trip(model, tmp_path), model, tmp_path, queries=[["a"], []])


@pytest.mark.parametrize("name", list(RE_WEIGHT))
def test_loaded_model_reweights_and_refits_like_the_original(name, tmp_path):
    model = fitted_model(name)
    loaded = round_trip(model, tmp_path)
    for target in (model, loaded):
        target.set_tf(*RE_WEIGHT[name])
    assert_indistinguishable(loaded, model, tmp_path)
    loaded.set_model(FIELDS if name == "BM25F" else CORPUS[::-1])
    fresh = getattr(rankvane, name)()
    fresh.set_model(FIELDS if name == "BM25F" else CORPUS[::-1])
    assert_indistinguishable(loaded, fresh, tmp_path)


@pytest.mark.parametrize("name", [name for name in RE_WEIGHT if name != "BM25F"])
@given(corpus=corpora)
def test_round_trip_on_random_corpora(name, corpus, tmp_path_factory):
    model = fitted_model(name, corpus)
    assert_indistinguishable(round_trip(model, tmp_path_factory.mktemp("rt")), model, tmp_path_factory.mktemp("rt"))


@given(corpus=field_corpora())
def test_bm25f_round_trip_on_random_corpora(corpus, tmp_path_factory):
    model = fitted_model("BM25F", corpus)
    assert_indistinguishable(round_trip(model, tmp_path_factory.mktemp("rt")), model, tmp_path_factory.mktemp("rt"))


def test_python_subclasses_are_stored_as_their_rankvane_class(tmp_path):
    class Mine(rankvane.BM25T):
        pass

    model = Mine()
    model.set_model(CORPUS)
    loaded = round_trip(model, tmp_path)
    assert type(loaded) is rankvane_ext.BM25T
    assert attributes(loaded) == attributes(model)


def test_loaded_models_are_independent(tmp_path):
    path = str(tmp_path / "model.idx")
    rankvane_ext.save_index(fitted_model("BM25"), path)
    first, second = rankvane_ext.load_index(path), rankvane_ext.load_index(path)
    first.set_model(CORPUS[:2])
    first.tf = {"a": [9.0, 9.0]}
    assert attributes(second) == attributes(fitted_model("BM25"))


def test_file_stays_small_next_to_the_model(tmp_path):
    corpus = [[f"w{(d * 7 + t * 3) % 997}" for t in range(d % 40 + 1)] for d in range(4000)]
    model = fitted_model("BM25", corpus)
    path = tmp_path / "model.idx"
    rankvane_ext.save_index(model, str(path))
    # Sparse, like the model: nowhere near one value per term and document.
    assert path.stat().st_size <= rankvane_ext.memory_usage(model)
    assert same_results(rankvane_ext.load_index(str(path)), [["w1", "w5"], ["w996"]]) == same_results(
        model, [["w1", "w5"], ["w996"]])


# --- the layout other programs read ---------------------------------------------

@pytest.mark.parametrize("name, counts", [("BM25", False), ("BM25F", False), ("BM25", True)],
                         ids=["BM25", "BM25F", "counts BM25"])
def test_safetensors_reads_the_file(name, counts, tmp_path):
    safetensors_numpy = pytest.importorskip("safetensors.numpy")
    from safetensors import safe_open

    model = counts_fitted(name, long_counts_corpus()) if counts else fitted_model(name)
    path = str(tmp_path / "model.idx")
    rankvane_ext.save_index(model, path)
    arrays = safetensors_numpy.load_file(path)
    with safe_open(path, framework="numpy") as file:
        metadata = file.metadata()
    assert metadata["format"] == "rankvane-index" and metadata["version"] == "3"
    assert metadata["class"] == name and metadata["documents"] == str(model.doc_n)
    assert metadata["k"] == "1.5"
    # Tokens are one byte array plus offsets, in vocabulary order.
    offsets, data = arrays["terms.offsets"], arrays["terms.bytes"].tobytes()
    terms = [data[begin:end].decode() for begin, end in zip(offsets[:-1], offsets[1:])]
    assert [terms[i] for i in arrays["idf.terms"]] == list(model.idf)
    assert arrays["idf.values"].dtype == np.float64 and arrays["idf.values"].tolist() == list(model.idf.values())
    assert [terms[i] for i in arrays["tf.terms"]] == list(model.tf)
    # Every array naturally aligned: widest dtypes first, no gaps.
    header, _ = split(open(path, "rb").read())
    header.pop("__metadata__")
    ends = sorted(entry["data_offsets"] for entry in header.values())
    assert all(begin % np.dtype(arrays[name].dtype).itemsize == 0
               for name, (begin, _) in ((n, e["data_offsets"]) for n, e in header.items()))
    assert [begin for begin, _ in ends[1:]] == [end for _, end in ends[:-1]]


def test_checksum_is_xxh64_of_the_arrays(tmp_path):
    path = str(tmp_path / "model.idx")
    rankvane_ext.save_index(fitted_model("BM25T"), path)
    header, data = split(open(path, "rb").read())
    assert header["__metadata__"]["checksum"] == "xxh64:%016x" % xxh64(data)
    # The published check value, so the helper itself is not wrong.
    assert xxh64(b"") == 0xEF46DB3751D8E999


# --- saving ---------------------------------------------------------------------

def test_save_replaces_the_file_and_leaves_no_temporary(tmp_path):
    path = tmp_path / "model.idx"
    rankvane_ext.save_index(fitted_model("BM25"), str(path))
    rankvane_ext.save_index(fitted_model("BM11"), str(path))
    assert list(tmp_path.iterdir()) == [path]
    assert type(rankvane_ext.load_index(str(path))) is rankvane_ext.BM11


@pytest.mark.parametrize("where, exception", [("missing/model.idx", FileNotFoundError), ("directory", OSError)])
def test_failing_save_changes_nothing(where, exception, tmp_path):
    (tmp_path / "directory").mkdir()
    before = sorted(tmp_path.rglob("*"))
    with pytest.raises(exception) as raised:
        rankvane_ext.save_index(fitted_model("BM25"), str(tmp_path / where))
    assert raised.value.filename == str(tmp_path / where)
    assert sorted(tmp_path.rglob("*")) == before


@pytest.mark.parametrize("argument", [None, "BM25", rankvane])
def test_save_refuses_what_is_not_a_model(argument, tmp_path):
    with pytest.raises(TypeError):
        rankvane_ext.save_index(argument, str(tmp_path / "x.idx"))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("mmap", [False, True])
def test_missing_file(mmap, tmp_path):
    with pytest.raises(FileNotFoundError):
        rankvane_ext.load_index(str(tmp_path / "missing.idx"), mmap=mmap)
    with pytest.raises(IsADirectoryError):
        rankvane_ext.load_index(str(tmp_path), mmap=mmap)


# --- mapped models -----------------------------------------------------------------

def load_other(model, name, tmp_path):
    path = str(tmp_path / "other.pkl")
    other_fitted(name).save_model(path)
    model.load_model(path)


# Every kind of change a mapped model may go through; each must leave it as
# the same change leaves a model that was never saved.
CHANGES = {
    "set_model": lambda m, name, tmp_path: m.set_model(FIELDS[::-1] if name == "BM25F" else CORPUS[::-1]),
    "set_tf": lambda m, name, tmp_path: m.set_tf(*RE_WEIGHT[name]),
    "set_idf": lambda m, name, tmp_path: (setattr(m, "total_df" if name == "BM25F" else "df", {"a": 3.0, "new": 1.0}),
                                          m.set_idf()),
    "init": lambda m, name, tmp_path: m.init(CORPUS[:2]),
    "attribute writes": lambda m, name, tmp_path: (setattr(m, "tf", {**m.tf, "a": [0.25] * m.doc_n}),
                                                   setattr(m, "dl", [1, 2]), setattr(m, "doc_n", 2)),
    "idf entered by a query": lambda m, name, tmp_path: (setattr(m, "tf", {**m.tf, "late": [1.0] * m.doc_n}),
                                                         m.get_topk([["late", "a"]], 1)),
    "load_model": load_other,
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("name", ["BM25", "BM25T", "BM25F"])
def test_mapped_model_changes_like_a_loaded_one(name, change, tmp_path):
    model = fitted_model(name)
    path = tmp_path / "model.idx"
    rankvane_ext.save_index(model, str(path))
    saved = path.read_bytes()
    mapped = rankvane_ext.load_index(str(path), mmap=True)
    for target in (model, mapped):
        CHANGES[change](target, name, tmp_path)
    assert_indistinguishable(mapped, model, tmp_path)
    # Nothing was written into the mapped file.
    assert path.read_bytes() == saved


def test_mapped_model_outlives_a_save_over_its_file(tmp_path):
    model = fitted_model("BM25")
    path = str(tmp_path / "model.idx")
    rankvane_ext.save_index(model, path)
    mapped = rankvane_ext.load_index(path, mmap=True)
    # save_index renames a new file into place: the mapping keeps the old one.
    rankvane_ext.save_index(fitted_model("BM11", [["q"]]), path)
    assert same_results(mapped, MORE_QUERIES) == same_results(model, MORE_QUERIES)
    assert type(rankvane_ext.load_index(path, mmap=True)) is rankvane_ext.BM11


def test_mapped_model_holds_its_large_arrays_in_the_mapping(tmp_path):
    corpus = [[f"w{(d * 7 + t * 3) % 997}" for t in range(d % 40 + 1)] for d in range(4000)]
    path = str(tmp_path / "model.idx")
    rankvane_ext.save_index(fitted_model("BM25", corpus), path)
    read, mapped = rankvane_ext.load_index(path), rankvane_ext.load_index(path, mmap=True)
    # Postings, weights and the rank index are not counted: the mapping holds them.
    assert rankvane_ext.memory_usage(mapped) < 0.8 * rankvane_ext.memory_usage(read)
    del read
    # A refit owns its arrays again (capacities left by the load aside).
    mapped.set_model(corpus)
    assert rankvane_ext.memory_usage(mapped) == pytest.approx(rankvane_ext.memory_usage(fitted_model("BM25", corpus)),
                                                              rel=0.01)


# --- damaged and forged files -----------------------------------------------------

def long_counts_corpus():
    """Lists of several packed blocks (a full block, then the rest), a list
    of exactly one full block, counts past one byte in a block."""
    corpus = [["a"] * (1 + d % 3) + ["b"] * (d % 2) + (["c"] if d < 128 else []) + ["d"] * (300 if d == 7 else 1)
              for d in range(300)]
    return corpus + [["e", "a"]] * 5


def counts_fitted(name, corpus):
    model = getattr(rankvane_ext, name)(counts=True)
    model.set_model(corpus)
    return model


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A BM25 file (rank index, shared stores), a BM25F file (per-entry
    weights, fields), a manual BM25 file (wide counts, a store per column),
    counts BM25 files (weights computed from packed counts; lists of several
    blocks) and a counts file as version 2 wrote it (counts unpacked)."""
    directory = tmp_path_factory.mktemp("saved")
    files = {}
    for key, model in {"BM25": fitted_model("BM25"), "BM25F": fitted_model("BM25F"),
                       "manual": manual("BM25"), "counts": counts_fitted("BM25", CORPUS),
                       "long counts": counts_fitted("BM25", long_counts_corpus())}.items():
        files[key] = str(directory / f"{key}.idx")
        rankvane_ext.save_index(model, files[key])
    for key in ("counts", "long counts"):
        metadata, arrays = read_raw(files[key])
        as_version_2(metadata, arrays)
        files[key + " v2"] = str(directory / f"{key} v2.idx")
        write_raw(files[key + " v2"], metadata, arrays)
    return files


def set_item(name, index, value):
    def edit(metadata, arrays):
        arrays[name][index] = value
    return edit


def swap(name, first, second):
    def edit(metadata, arrays):
        values = arrays[name]
        values[first], values[second] = values[second], values[first]
    return edit


def replace(name, values, dtype=None):
    def edit(metadata, arrays):
        arrays[name] = np.array(values, dtype=dtype or arrays[name].dtype)
    return edit


def both(*edits):
    def edit(metadata, arrays):
        for each in edits:
            each(metadata, arrays)
    return edit


def drop(name):
    def edit(metadata, arrays):
        del arrays[name]
    return edit


def set_metadata(key, value):
    def edit(metadata, arrays):
        if value is None:
            del metadata[key]
        else:
            metadata[key] = value
    return edit


def edit_block(block, field, change):
    """Changes one field (0 first, 1 last, 2 payload, 3 shape) of a packed
    block's header."""
    def edit(metadata, arrays):
        headers = arrays["tf.packed.blocks"]
        headers[4 * block + field] = change(int(headers[4 * block + field]))
    return edit


def shift_last_block(delta):
    """Moves every document of the last packed block by `delta`: still a
    consistent block, whose documents may no longer be below doc_n."""
    def edit(metadata, arrays):
        headers = arrays["tf.packed.blocks"]
        headers[-4] += delta
        headers[-3] += delta
    return edit


def last_packed_column_past_its_list(metadata, arrays):
    arrays["tf.listed_end"][0] = arrays["tf.listed_end"][1]


def lower_count_base(metadata, arrays):
    """Repacks the counts of a block whose counts are all one value less
    one less, in one bit each: every count decodes as before, but the base
    is no longer their least."""
    headers, payload = arrays["tf.packed.blocks"].reshape(-1, 4), arrays["tf.packed.payload"]
    block = next(b for b, (_, _, _, shape) in enumerate(headers.tolist()) if (shape >> 8) & 0xFF == 0 and shape >> 24)
    start, shape = int(headers[block, 2]), int(headers[block, 3])
    n, gap_bits = ((shape >> 16) & 0xFF) + 1, shape & 0xFF
    at = start + ((n + 3) // 4 * gap_bits + 31) // 32 * 4
    # Lane l holds entries l, l + 4, ...: one set bit per entry, lowest first.
    words = np.array([(1 << len(range(lane, n, 4))) - 1 for lane in range(4)], dtype=np.uint32)
    arrays["tf.packed.payload"] = np.concatenate([payload[:at], words, payload[at:]])
    headers[block + 1:, 2] += 4
    arrays["tf.packed.payload_offsets"][1:] += 4
    headers[block, 3] = (shape & 0x00FF00FF) | (1 << 8) | (((shape >> 24) - 1) << 24)
    arrays["tf.packed.blocks"] = headers.reshape(-1)


# (file, edit, what the message must say): each forged file keeps a valid checksum.
FORGED = [
    ("counts", set_item("tf.store.formula", 0, 4), "listed store 0 names formula 4 of 4"),
    ("counts", set_item("tf.store.formula", 0, 255), "holds counts or document values without a formula"),
    ("counts", both(set_item("tf.store.formula", 0, 255), replace("tf.store.doc_values", [], np.float64),
                    replace("tf.store.doc_values_offsets", [0, 0])), "weighs 0 documents, but lists document"),
    ("counts", both(set_item("tf.store.formula", 0, 255), replace("tf.store.doc_values", [], np.float64),
                    replace("tf.store.doc_values_offsets", [0, 0]), replace("tf.store.weights", [0.5]),
                    replace("tf.store.weights_offsets", [0, 1])), "holds packed lists and weights per entry"),
    ("counts v2", both(replace("tf.store.counts", [1]), replace("tf.store.counts_offsets", [0, 1])),
     r"listed store 0 holds 1 counts for \d+ entries"),
    ("counts", both(replace("tf.store.counts", [1]), replace("tf.store.counts_offsets", [0, 1])),
     "listed store 0 holds counts beside its packed ones"),
    ("counts", set_item("tf.store.packed", 0, 1), "listed store 0 names packed lists 1 of 1"),
    ("counts", both(replace("tf.docs", [0], np.uint32), replace("tf.docs.offsets", [0, 1]),
                    set_item("tf.store.docs", 0, 0)), "names both a document list and packed lists"),
    ("counts", replace("tf.store.packed", [0, 0]), "'tf.store.packed' holds 2 values, expected 1"),
    ("long counts", edit_block(1, 3, lambda shape: shape & ~0xFF | 33), "packs gaps in 33 bits"),
    ("long counts", edit_block(1, 3, lambda shape: shape & ~0xFF00 | 17 << 8), "and counts in 17"),
    ("long counts", edit_block(0, 3, lambda shape: shape - (1 << 16)), "holds 127 entries, but its list puts 128"),
    ("long counts", edit_block(1, 2, lambda word: word + 4), "starts at word"),
    ("long counts", edit_block(2, 0, lambda doc: doc + 1), "does not hold the first and last documents"),
    ("long counts", edit_block(2, 1, lambda doc: doc - 1), "does not hold the first and last documents"),
    ("long counts", both(edit_block(1, 0, lambda doc: doc - 100), edit_block(1, 1, lambda doc: doc - 100)),
     "does not start past the block before it"),
    ("long counts", shift_last_block(1000), r"holds values of 305 documents, but lists document 1\d\d\d"),
    ("long counts", lower_count_base, "packs its counts less"),
    ("long counts", set_item("tf.packed.lists", 1, 127), "the lists take|entries, but its list puts"),
    ("long counts", set_item("tf.packed.lists_offsets", 1, 3), r"'tf.packed.lists_offsets'\[1\] is 3, but the array"),
    ("long counts", set_item("tf.packed.blocks_offsets", 1, 2), r"'tf.packed.blocks_offsets'\[1\] is 2, but"),
    ("long counts", set_item("tf.packed.payload_offsets", 1, 7), r"'tf.packed.payload_offsets'\[1\] is 7, but"),
    ("long counts", lambda metadata, arrays: arrays.update({"tf.packed.payload": arrays["tf.packed.payload"][:100]}),
     "payload' holds 100 words, fewer than the 128 spare words"),
    ("long counts", lambda metadata, arrays: arrays.update({"tf.packed.blocks": arrays["tf.packed.blocks"][:-1]}),
     "not whole headers of 4"),
    ("long counts", last_packed_column_past_its_list, "which run past the packed list they start in"),
    ("long counts", set_item("tf.lengths", 0, 3), "is 3 documents long, but lists document"),
    ("counts", both(replace("tf.store.doc_values", [1.0]), replace("tf.store.doc_values_offsets", [0, 1])),
     "listed store 0 holds values of 1 documents, but lists document 3"),
    ("counts", replace("tf.store.formula_parameters", [1.5]), "'tf.store.formula_parameters' holds 1 values, expected 2"),
    ("counts", both(replace("tf.store.weights", [1.0] * 7), replace("tf.store.weights_offsets", [0, 7])),
     "computes its weights but also holds weights"),
    ("BM25", set_metadata("version", "4"), "format version 4 is newer than this rankvane reads"),
    ("BM25", set_metadata("version", "v1"), "version 'v1' is not a positive integer"),
    ("BM25", set_metadata("format", "pickle"), "format 'pickle' is not 'rankvane-index'"),
    ("BM25", set_metadata("class", "os.system"), "class 'os.system' is no rankvane model class"),
    ("BM25", set_metadata("class", "BM25T"), "'parameters' holds 2 values, but BM25T has 3"),
    ("BM25", set_metadata("class", "TFIDF"), "'parameters' holds 2 values, but the class has 0"),
    ("BM25", set_metadata("class", "Base"), "array 'parameters' is no part of a model of the stored class"),
    ("BM25", set_metadata("note", "x"), "metadata 'note' is no part of a model of the stored class"),
    ("BM25", replace("x", [], np.uint8), "array 'x' is no part of a model of the stored class"),
    ("BM25", set_metadata("documents", "5"), "metadata 'documents' is '5', but the arrays hold '4'"),
    ("BM25", set_metadata("k", "2.5"), "metadata 'k' is '2.5', but the arrays hold '1.5'"),
    ("BM25", set_metadata("terms", None), "metadata 'terms' is missing"),
    ("BM25", drop("idf.values"), "array 'idf.values' is missing"),
    ("BM25", replace("dl", [1.0, 2.0, 0.0, 3.0], np.float64), "array 'dl' has dtype F64, expected U64"),
    ("BM25", replace("doc_n", [[4]], np.uint64), "'doc_n' has 2 dimensions, expected 1"),
    ("BM25", replace("doc_n", [4, 4], np.uint64), "'doc_n' holds 2 values, expected 1"),
    ("BM25", set_item("terms.offsets", 2, 99), r"'terms.offsets'\[3\] is below the offset before it"),
    ("BM25", set_item("terms.offsets", 0, 1), r"'terms.offsets'\[0\] is 1, expected 0"),
    ("BM25", replace("terms.bytes", list(b"aac\xc3\xa9")), "term 1 repeats an earlier term"),
    ("BM25", set_item("tf.terms", 1, 5), r"'tf.terms'\[1\] is term id 5, but the vocabulary holds 5 terms"),
    ("BM25", set_item("tf.terms", 1, 0), "repeats term id 0"),
    ("BM25", set_item("idf.terms", 0, 3), r"'idf.terms'\[1\] is not above the value before it"),
    ("BM25", set_item("freq.entries", 0, 5), r"the term id of entry 0 \(document 0\) is 5, but the vocabulary holds 5"),
    ("BM25", both(set_item("freq.entries", 0, 0x80), set_item("freq.entries", 1, 0)),
     r"the term id of entry 0 \(document 0\) is not in its shortest form"),
    ("BM25", set_item("freq.entries", 13, 0x81), r"the count of entry 6 \(document 3\) ends past its document's bytes"),
    ("BM25", set_item("freq.doc_bytes", 2, 9), "document offset 3 is 8, outside the 14 bytes or below the offset before"),
    ("BM25", set_item("freq.doc_bytes", 4, 15), "document offset 4 is 15, outside the 14 bytes"),
    ("BM25", set_item("freq.doc_bytes", 0, 1), "the document offsets must start with 0"),
    ("BM25", both(replace("freq.entries", [0x81] * 6 + [1] * 8), replace("freq.doc_bytes", [0, 14, 14, 14, 14])),
     r"the term id of entry 0 \(document 0\) is longer than its largest value needs"),
    ("manual", both(replace("freq.entries", [1, 1, 2, 2, 1, 1, 3] + [0xFF] * 9 + [2, 4, 1]),
                    replace("freq.doc_bytes", [0, 4, 4, 17, 19])),
     r"the count of entry 3 \(document 2\) exceeds 64 bits"),
    ("BM25", swap("tf.docs", 0, 1), r"'tf.docs'\[1\] is not above the value before it"),
    ("BM25", set_item("tf.lengths", 0, 2), r"'tf.docs'\[\d\] is document 3, not below 2"),
    ("BM25", set_item("tf.lengths", 0, 2**40), "more than document ids reach"),
    ("BM25", set_item("tf.absent", 0, 7), "names absent rule 7 of 1"),
    ("BM25", set_item("tf.listed", 0, 3), "names listed store 3 of 1"),
    ("BM25", set_item("tf.listed_end", 0, 1000), "lists entries 0 to 1000 of a store of 7"),
    ("BM25", set_item("tf.store.docs", 0, 1), "names document list 1 of 1"),
    ("BM25", set_item("tf.store.weight_by_doc_offsets", 1, 2), r"weight_by_doc_offsets'\[1\] is 2, but the array"),
    ("BM25", both(replace("tf.store.weight_by_doc", [0.5, 0.5]), replace("tf.store.weight_by_doc_offsets", [0, 2])),
     "weighs 2 documents, but lists document 3"),
    ("BM25", set_item("tf.store.rank_index", 0, 4), "names rank index 4 of 1"),
    ("BM25", set_item("tf.rank.doc_of_rank", 0, 99), "does not order each document exactly once"),
    ("BM25", set_item("tf.rank.doc_of_rank", 0, 3), "another weight than its document's"),
    ("BM25", set_item("tf.rank.weight_of_rank", 0, 9.0), "another weight than its document's"),
    ("BM25", set_item("tf.rank.ranked_count", 0, 9), "ranks more documents than it orders"),
    ("BM25", set_item("tf.rank.ranks", 0, 77), "holds rank 77 of 4"),
    ("BM25", swap("tf.rank.ranks", 0, 1), "are not ascending"),
    ("BM25", set_item("tf.listed_max", 0, 99.0), "states another range of its listed weights"),
    ("BM25", set_item("tf.listed_has_nan", 1, 1), "states another range of its listed weights"),
    ("BM25", swap("tf.store.weight_by_doc", 0, 1), "another weight than its document's"),
    ("BM25", set_item("tf.rank.unranked_offsets", 1, 1), "unranked_offsets"),
    ("BM25", set_item("tf.absent.offsets", 1, 1), r"'tf.absent.offsets'\[1\] is 1, but the array it splits"),
    ("manual", set_item("tf.store.weights_offsets", 1, 0), "listed store 0 weighs 0 documents, but lists document 2"),
    ("BM25F", set_item("field_counts", 1, 10**9), "array 'field_freq.2.doc_bytes' is missing"),
    ("BM25F", set_item("field_dl.offsets", 1, 100), r"'field_dl.offsets'\[1\] is below|'field_dl.offsets'\[2\]"),
    ("BM25F", set_item("field_freq.1.entries", 0, 6), "is 6, but the vocabulary holds 6 terms"),
    ("BM25F", replace("parameters", [1.5, 2.0]), "'parameters' holds 2 values, expected 1"),
]


@pytest.mark.parametrize("mmap", [False, True], ids=["read", "mapped"])
@pytest.mark.parametrize("which, edit, message", FORGED, ids=[f"{which}-{message[:40]}" for which, _, message in FORGED])
def test_forged_files_are_refused_with_a_message(which, edit, message, mmap, saved, tmp_path):
    metadata, arrays = read_raw(saved[which])
    edit(metadata, arrays)
    path = str(tmp_path / "forged.idx")
    write_raw(path, metadata, arrays)
    with pytest.raises(ValueError, match=message):
        rankvane_ext.load_index(path, mmap=mmap)


# Version-1 files (per-document counts as 4-byte ids and one-byte counts)
# still load, with every check of their layout.
FORGED_VERSION_1 = [
    ("BM25", set_item("freq.terms", 3, 2**32 - 1), r"'freq.terms'\[3\] is term id 4294967295"),
    ("BM25", set_item("freq.doc_offsets", 4, 6), r"'freq.doc_offsets'\[4\] is 6, but the array it splits holds 7"),
    ("BM25", drop("freq.wide_counts"), "array 'freq.wide_counts' is missing"),
    ("BM25", replace("freq.entries", [], np.uint8), "array 'freq.entries' is no part of a model of the stored class"),
    ("manual", set_item("freq.counts", 0, 255), "marks 2 wide counts, but 'freq.wide_entries' lists 1"),
    ("manual", set_item("freq.wide_entries", 0, 0), r"'freq.wide_entries'\[0\] is not a marked entry"),
    ("BM25F", set_item("field_freq.1.terms", 0, 6), "is term id 6, but the vocabulary holds 6 terms"),
]


def saved_as_version_1(source, path):
    metadata, arrays = read_raw(source)
    as_version_1(metadata, arrays)
    write_raw(path, metadata, arrays)
    return metadata, arrays


@pytest.mark.parametrize("mmap", [False, True], ids=["read", "mapped"])
@pytest.mark.parametrize("which", ["BM25", "BM25F", "manual"])
def test_version_1_files_load_as_they_did(which, mmap, saved, tmp_path):
    path = str(tmp_path / "version1.idx")
    saved_as_version_1(saved[which], path)
    old, new = rankvane_ext.load_index(path, mmap=mmap), rankvane_ext.load_index(saved[which], mmap=mmap)
    assert attributes(old) == attributes(new)
    assert same_results(old, QUERIES) == same_results(new, QUERIES)
    # Saved again, it is a version-3 file of the same model.
    rankvane_ext.save_index(old, path)
    assert read_raw(path)[0]["version"] == "3"
    assert attributes(rankvane_ext.load_index(path)) == attributes(new)


@pytest.mark.parametrize("mmap", [False, True], ids=["read", "mapped"])
@pytest.mark.parametrize("which", ["counts", "long counts"])
def test_version_2_counts_files_load_as_they_did(which, mmap, saved, tmp_path):
    """Version 2 wrote counts unpacked: such a file loads the same model,
    and saves again as version 3."""
    old, new = rankvane_ext.load_index(saved[which + " v2"], mmap=mmap), rankvane_ext.load_index(saved[which], mmap=mmap)
    assert attributes(old) == attributes(new)
    assert same_results(old, MORE_QUERIES) == same_results(new, MORE_QUERIES)
    path = str(tmp_path / "again.idx")
    rankvane_ext.save_index(old, path)
    assert read_raw(path)[0]["version"] == "3"
    assert attributes(rankvane_ext.load_index(path, mmap=mmap)) == attributes(new)


def test_packed_counts_follow_the_documented_layout(saved):
    """Decoded by the layout docs/index-file-format.md describes, apart
    from rankvane: each list is its term's documents in order, with their
    counts, and each list's payload follows the one before."""
    metadata, arrays = read_raw(saved["long counts"])
    model = rankvane_ext.load_index(saved["long counts"])
    offsets = arrays["tf.packed.lists"]
    docs, counts = unpack_blocks(arrays["tf.packed.blocks"], arrays["tf.packed.payload"])
    term_bytes, term_offsets = arrays["terms.bytes"].tobytes(), arrays["terms.offsets"]
    terms = [term_bytes[begin:end].decode() for begin, end in zip(term_offsets[:-1], term_offsets[1:])]
    for term_id, term in enumerate(terms):
        expected = [(d, document[term]) for d, document in enumerate(model.freq) if term in document]
        assert list(zip(docs[offsets[term_id]:offsets[term_id + 1]], counts[offsets[term_id]:offsets[term_id + 1]])) == expected
    assert max(counts) > 255 and len(arrays["tf.packed.blocks"]) // 4 > len(terms)
    assert len(arrays["tf.packed.payload"]) == arrays["tf.packed.payload_offsets"][-1] + 128
    assert not arrays["tf.packed.payload"][-128:].any()


@pytest.mark.parametrize("which, edit, message", FORGED_VERSION_1,
                         ids=[f"{which}-{message[:40]}" for which, _, message in FORGED_VERSION_1])
def test_forged_version_1_files_are_refused_with_a_message(which, edit, message, saved, tmp_path):
    path = str(tmp_path / "forged.idx")
    metadata, arrays = saved_as_version_1(saved[which], path)
    edit(metadata, arrays)
    write_raw(path, metadata, arrays)
    with pytest.raises(ValueError, match=message):
        rankvane_ext.load_index(path)


def move_a_single_rank(metadata, arrays):
    """Gives a column of one entry the rank of another document: still
    ascending and in range, but not the rank of the document it lists."""
    begin, end = arrays["tf.listed_begin"], arrays["tf.listed_end"]
    column = next(c for c in range(len(begin)) if end[c] - begin[c] == 1)
    ranks = arrays["tf.rank.ranks"]
    ranks[begin[column]] = (ranks[begin[column]] + 1) % len(arrays["tf.rank.doc_of_rank"])


def test_ranks_are_matched_to_documents_when_read(saved, tmp_path):
    metadata, arrays = read_raw(saved["BM25"])
    move_a_single_rank(metadata, arrays)
    path = str(tmp_path / "forged.idx")
    write_raw(path, metadata, arrays)
    with pytest.raises(ValueError, match="name a document the column does not list"):
        rankvane_ext.load_index(path)
    # A mapped load checks what memory safety rests on (order, range), not
    # which documents the ranks name.
    rankvane_ext.load_index(path, mmap=True)


def test_unchanged_rewrite_loads(saved, tmp_path):
    """The forging helper itself produces loadable files."""
    for which, original in saved.items():
        metadata, arrays = read_raw(original)
        path = str(tmp_path / f"{which}.idx")
        write_raw(path, metadata, arrays)
        rankvane_ext.load_index(path)


def raw_edit(edit):
    def apply(raw):
        header, data = split(raw)
        data = edit(header, data)
        return join(header, data)
    return apply


def lie(name, field, value):
    def edit(header, data):
        header[name][field] = value
        return data
    return raw_edit(edit)


def flip_data_byte(raw):
    size = int.from_bytes(raw[:8], "little")
    position = 8 + size + (len(raw) - 8 - size) // 2
    return raw[:position] + bytes([raw[position] ^ 0x10]) + raw[position + 1:]


# (change to the file's bytes, message): the checksum is not recomputed.
DAMAGED = [
    (lambda raw: b"", "holds 0 bytes, too few"),
    (lambda raw: raw[:7], "holds 7 bytes, too few"),
    (lambda raw: raw[:100], "runs past the end of the file"),
    (lambda raw: raw[:-1], r"past the \d+ bytes of data in the file"),
    (lambda raw: raw + b"\0", r"truncated, or trailing bytes"),
    (lambda raw: (2**63).to_bytes(8, "little") + raw[8:], "exceeds the limit"),
    (lambda raw: (8).to_bytes(8, "little") + b"not json" + raw[16:], "malformed header"),
    (lambda raw: (16).to_bytes(8, "little") + b'[[[[[[[[]]]]]]]]' + raw[24:], "nesting too deep"),
    (lambda raw: (8).to_bytes(8, "little") + b'{"a":1} ' + raw[16:], "entry of array 'a' is not an object"),
    (flip_data_byte, "do not match the checksum"),
    (lie("dl", "shape", [2**62, 2**62]), "shape of array 'dl' overflows"),
    (lie("dl", "shape", [2**40]), "has shape of 1099511627776 elements"),
    (lie("dl", "dtype", "Q64"), "unknown dtype 'Q64'"),
    (lie("dl", "dtype", "F64"), "do not match the checksum|has dtype F64"),
    (lie("dl", "data_offsets", [0, 32]), "arrays must be contiguous|starts at byte"),
    (lie("dl", "data_offsets", [1]), "are not two integers"),
    (lie("dl", "shape", [-4]), "malformed header"),
    (lie("dl", "shape", [4.0]), "not a non-negative integer"),
    (lie("dl", "extra", 1), "unknown field 'extra'"),
]


@pytest.mark.parametrize("mmap", [False, True], ids=["read", "mapped"])
@pytest.mark.parametrize("change, message", DAMAGED, ids=[message[:40] for _, message in DAMAGED])
def test_damaged_files_are_refused_with_a_message(change, message, mmap, saved, tmp_path):
    with open(saved["BM25"], "rb") as file:
        raw = file.read()
    path = tmp_path / "damaged.idx"
    path.write_bytes(change(raw))
    if mmap and "checksum" in message:
        # A mapped load checks the structure only: the change goes unseen
        # unless it breaks the structure.
        try:
            rankvane_ext.load_index(str(path), mmap=True)
        except ValueError as error:
            assert "checksum" not in str(error)
        return
    with pytest.raises(ValueError, match=message):
        rankvane_ext.load_index(str(path), mmap=mmap)


def test_pickles_are_refused_without_being_run(tmp_path):
    marker = tmp_path / "marker"

    class Payload:
        def __reduce__(self):
            return (os.system, (f"touch {marker}",))

    path = tmp_path / "evil.idx"
    path.write_bytes(pickle.dumps(Payload()))
    with pytest.raises(ValueError):
        rankvane_ext.load_index(str(path))
    assert not marker.exists()
