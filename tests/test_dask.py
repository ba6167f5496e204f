"""Sharded fits on Dask equal one model fitted on the concatenated corpus, bit
for bit: scores, top-n indices and every statistic a user can read."""

import random
import signal

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import rankvane  # noqa: E402
import rankvane_ext  # noqa: E402
from rankvane_dask import MODEL_PARAMETERS, ShardedModel  # noqa: E402

from reference import assert_same  # noqa: E402

# Every server of a test cluster, the dashboard's included, on the loopback.
LOOPBACK = dict(host="127.0.0.1", protocol="tcp://", dashboard_address="127.0.0.1:0")
CLUSTER_TIMEOUT = 120  # seconds: a hung cluster fails the test instead of CI

# Parameters that keep every class away from its defaults, plus the defaults.
PARAMS = {
    "TFIDF": [{}],
    "BM25": [{}, {"k": 1.2, "b": 1.0}],
    "BM11": [{"k": 0.9}],
    "BM15": [{"k": 2.0}],
    "BM25L": [{"k": 1.3, "b": 0.6, "delta": 0.5}],
    "BM25Plus": [{}, {"k": 1.1, "b": 0.3, "delta": 0.7}],
    "BM25T": [{}, {"k": 1.7, "b": 0.5, "eps": 0.01, "max_iter": 20}],
    "BM25F": [{}, {"k": 1.4, "b": [0.5, 1.0], "w": [2.0, 0.5]}],
}
CASES = [(name, params) for name, options in PARAMS.items() for params in options]
VOCABULARY = ["a", "b", "c", "d", "e", "f", "g", "h", "日本", ""]


@pytest.fixture(autouse=True)
def hard_timeout():
    def expire(signum, frame):
        raise TimeoutError(f"test exceeded {CLUSTER_TIMEOUT} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(CLUSTER_TIMEOUT)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def client():
    # Workers in this process give rankvane_ext their thread count, which is
    # the process's own: put it back for the tests that follow.
    threads = rankvane_ext.get_num_threads()
    try:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=False, **LOOPBACK) as cluster, \
                distributed.Client(cluster) as dask_client:
            yield dask_client
    finally:
        rankvane_ext.set_num_threads(threads)


def random_docs(rng, count, vocabulary=VOCABULARY):
    # Empty documents included: they make NaN weights under TFIDF and b = 1.
    return [[rng.choice(vocabulary) for _ in range(rng.randint(0, 6))] for _ in range(count)]


def random_split(rng, docs, shard_count):
    cuts = sorted(rng.randint(0, len(docs)) for _ in range(shard_count - 1))
    bounds = [0] + cuts + [len(docs)]
    return [docs[bounds[i]:bounds[i + 1]] for i in range(shard_count)]


def random_queries(rng):
    known = [rng.sample(VOCABULARY, rng.randint(1, 3)) for _ in range(5)]
    return known + [[], ["unseen"], ["a", "unseen", "a"]]


def corpus_of(name, docs_per_field):
    # BM25F takes field corpora; every other class the first field alone.
    return docs_per_field if name == "BM25F" else docs_per_field[0]


def single_fit(name, params, corpus, counts=False):
    model = getattr(rankvane_ext, name)(counts=True) if counts else getattr(rankvane, name)()
    model.set_model(corpus, **params)
    return model


def sharded_fit(client, name, params, shards_per_field, counts=False):
    if name == "BM25F":
        shards = [list(fields) for fields in zip(*shards_per_field)]
    else:
        shards = shards_per_field[0]
    return ShardedModel(name, client=client, counts=counts, **params).fit(shards)


def assert_equal_models(sharded, single, name, queries):
    assert sharded.doc_n == single.doc_n
    assert_same(sharded.avgdl, single.avgdl, "avgdl")
    assert_same(sharded.df, single.df, "df")
    assert_same(sharded.get_scores(queries), single.get_scores(queries), "scores")
    for n in sorted({0, min(1, single.doc_n), min(3, single.doc_n), single.doc_n}):
        assert_same(sharded.get_topk(queries, n), single.get_topk(queries, n), f"top {n}")
    sharded_arrays = sharded.topk_arrays(queries, min(4, single.doc_n))
    single_arrays = rankvane_ext.topk_arrays(single, queries, min(4, single.doc_n))
    for ours, theirs in zip(sharded_arrays, single_arrays):
        assert ours.dtype == theirs.dtype and ours.shape == theirs.shape
        assert_same(ours.tolist(), theirs.tolist(), "topk_arrays")
    ours = sharded.scores_array(queries)
    assert ours.shape == (len(queries), single.doc_n)
    assert_same(ours.tolist(), rankvane_ext.scores_array(single, queries).tolist(), "scores_array")
    # Read after the queries: unseen query tokens must not add idf entries
    # here that the single model lacks, or the reverse.
    assert_same(sharded.idf, single.idf, "idf")
    if name == "BM25T":
        assert_same(sharded.optk_set, single.optk_set, "optk_set")
    if name == "BM25F":
        assert_same(sharded.field_avgdl, single.field_avgdl, "field_avgdl")
        assert_same(sharded.total_df, single.total_df, "total_df")


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name,params", CASES)
@pytest.mark.parametrize("seed", range(3))
def test_sharded_fit_equals_one_fit_on_the_whole_corpus(client, name, params, seed, counts):
    rng = random.Random(f"{name}-{seed}")
    doc_count = rng.randint(1, 30)
    shard_count = rng.randint(1, 5)
    fields = [random_docs(rng, doc_count) for _ in range(2 if name == "BM25F" else 1)]
    cuts = random_split(rng, list(range(doc_count)), shard_count)
    shards_per_field = [[[field[i] for i in part] for part in cuts] for field in fields]
    sharded = sharded_fit(client, name, params, shards_per_field, counts)
    single = single_fit(name, params, corpus_of(name, fields), counts)
    assert sum(sharded.shard_doc_counts) == doc_count
    assert_equal_models(sharded, single, name, random_queries(rng))


@pytest.mark.parametrize("name,params", [(name, options[-1]) for name, options in PARAMS.items()])
def test_empty_shards_and_shards_lacking_a_term(client, name, params):
    # "g" only in the last shard; an empty shard first and one in the middle.
    # BM25L and BM25Plus give a shard's documents weight for terms it lacks,
    # and BM25T folds its sums across the shards in document order.
    shards = [[], [["a", "b"], ["a"], []], [], [["c", "a", "a"], ["g", "b"]]]
    second_field = [[], [["x"], [], ["a"]], [], [["a"], ["g", "x"]]]
    fields = [shards, second_field] if name == "BM25F" else [shards]
    sharded = sharded_fit(client, name, params, fields)
    single = single_fit(name, params, corpus_of(name, [sum(field, []) for field in fields]))
    assert sharded.shard_doc_counts == [0, 3, 0, 2]
    assert_equal_models(sharded, single, name, [["g"], ["a", "g"], ["x", "b"], ["zz"], []])


def test_a_bag_of_partitions_fits_as_its_shards(client):
    import dask.bag

    rng = random.Random(7)
    docs = random_docs(rng, 40)
    bag = dask.bag.from_sequence(docs, npartitions=4)
    sharded = ShardedModel("BM25T", client=client).fit(bag)
    single = single_fit("BM25T", {}, docs)
    assert len(sharded.shard_doc_counts) == 4
    assert len(sharded.memory_usage()) == 4 and all(size > 0 for size in sharded.memory_usage())
    assert_equal_models(sharded, single, "BM25T", random_queries(rng))


def test_topk_docs_follow_the_merged_order(client):
    docs = [["a", "b"], ["a"], ["b", "c"], ["a", "c", "c"]]
    texts = ["ab", "a", "bc", "acc"]
    sharded = ShardedModel("BM25", client=client).fit([docs[:1], docs[1:3], docs[3:]])
    single = single_fit("BM25", {}, docs)
    queries = [["a"], ["c", "b"]]
    assert sharded.get_topk_docs(queries, texts, 3) == single.get_topk_docs(queries, texts, 3)
    with pytest.raises(IndexError, match="holds 1 documents"):
        sharded.get_topk_docs([["c"]], ["only"], 2)
    records = [{"t": t} for t in texts]
    fields = ShardedModel("BM25F", client=client).fit([[docs[:2]], [docs[2:]]])
    assert fields.get_topk_docs(queries, records, 2) == single_fit("BM25F", {}, [docs]).get_topk_docs(queries, records, 2)


def test_errors_say_what_to_do(client):
    with pytest.raises(ValueError, match="Unknown model 'BM26'"):
        ShardedModel("BM26", client=client)
    with pytest.raises(TypeError, match="BM11 has no parameter 'b'"):
        ShardedModel("BM11", client=client, b=0.5)
    model = ShardedModel("BM25", client=client)
    with pytest.raises(RuntimeError, match="not fitted"):
        model.get_topk([["a"]])
    with pytest.raises(ValueError, match="at least one shard"):
        model.fit([])
    model.fit([[["a"], ["b"]], [["a"]]])
    with pytest.raises(IndexError, match="Parameter 'n' exceeds the document length."):
        model.get_topk([["a"]], 4)
    with pytest.raises(TypeError):
        model.get_scores([["a", 3]])


@pytest.mark.parametrize("name, shards", [
    ("BM25", [["a", "b"], ["c"]]),             # one corpus of token lists, not a list of shards
    ("BM25", [[["a"]], "text"]),
    ("BM25F", [[["a"], ["b"]]]),                # a shard of documents where BM25F wants fields
])
def test_a_corpus_of_the_wrong_shape_fails_on_the_client(client, name, shards):
    with pytest.raises(TypeError, match=r"fit takes a list of shards, each a list of .*; shard \d holds strings"):
        ShardedModel(name, client=client).fit(shards)


def test_parameters_table_lists_every_model_class():
    assert set(MODEL_PARAMETERS) == {"TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"}


# ---- files ----

@pytest.mark.parametrize("name,params", [("BM25T", {"k": 1.1}), ("BM25F", {"w": [2.0, 1.0]}), ("BM25Plus", {})])
def test_saved_shards_load_mapped_and_equal_the_fit(client, tmp_path, name, params):
    import json

    rng = random.Random(name)
    fields = [random_docs(rng, 25) for _ in range(2 if name == "BM25F" else 1)]
    cuts = [range(0, 9), range(9, 9), range(9, 25)]
    shards_per_field = [[[field[i] for i in part] for part in cuts] for field in fields]
    sharded = sharded_fit(client, name, params, shards_per_field)
    sharded.save(tmp_path / "index")
    manifest = json.loads((tmp_path / "index" / "manifest.json").read_text())
    assert manifest["class"] == name and manifest["parameters"] == params
    assert [(s["documents"], s["first_document"]) for s in manifest["shards"]] == [(9, 0), (0, 9), (16, 9)]
    assert all((tmp_path / "index" / s["file"]).is_file() for s in manifest["shards"])
    loaded = ShardedModel.load(tmp_path / "index", client=client)
    assert loaded.shard_doc_counts == [9, 0, 16]
    assert_equal_models(loaded, single_fit(name, params, corpus_of(name, fields)), name, random_queries(rng))


def test_a_manifest_names_files_inside_its_directory_only(client, tmp_path):
    import json

    ShardedModel("BM25", client=client).fit([[["a"]], [["b"]]]).save(tmp_path)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    manifest["shards"][1]["file"] = "../elsewhere.rvx"
    (tmp_path / "manifest.json").write_text(json.dumps(manifest))
    with pytest.raises(ValueError, match="not a file in the directory"):
        ShardedModel.load(tmp_path, client=client)
    (tmp_path / "manifest.json").write_text("{}")
    with pytest.raises(ValueError, match="not a rankvane_dask manifest"):
        ShardedModel.load(tmp_path, client=client)


def test_a_shard_file_linked_from_outside_is_refused(client, tmp_path):
    saved = tmp_path / "saved"
    ShardedModel("BM25", client=client).fit([[["a"]], [["b"]]]).save(saved)
    outside = tmp_path / "outside.rvx"
    (saved / "shard-00001.rvx").rename(outside)
    (saved / "shard-00001.rvx").symlink_to(outside)
    with pytest.raises(ValueError, match="leads outside the directory"):
        ShardedModel.load(saved, client=client)


def edit_manifest(directory, edit):
    import json

    path = directory / "manifest.json"
    manifest = json.loads(path.read_text())
    edit(manifest)
    path.write_text(json.dumps(manifest))


@pytest.mark.parametrize("edit, message", [
    # Fields of the wrong type, each named.
    (lambda m: m["shards"][0].update(documents="2"), r"'shards\[0\]\.documents' must be a whole number, not '2'"),
    (lambda m: m["shards"][1].update(first_document=1.0), r"'shards\[1\]\.first_document' must be a whole number"),
    (lambda m: m["statistics"].update(doc_n=True), r"'statistics\.doc_n' must be a whole number, not True"),
    (lambda m: m["statistics"]["terms"].append(3), r"'statistics\.terms\[2\]' must be strings"),
    (lambda m: m["statistics"]["df"][0].pop(), r"'statistics\.df\[0\]' must be one number per term"),
    (lambda m: m.update(counts="yes"), r"'counts' must be true or false"),
    (lambda m: m.update(parameters={"k": "1.2"}), r"'parameters\.k' must be a number"),
    (lambda m: m["shards"][0].pop("file"), r"'shards\[0\]\.file' is missing"),
    (lambda m: m.pop("statistics"), r"'statistics' is missing"),
    (lambda m: m.update(max_shard_documents=0), r"'max_shard_documents' must be a whole number of at least 1"),
    # Fields that disagree with the shard files, each named.
    (lambda m: m.update({"class": "BM25L"}), r"holds class 'BM25', the manifest says 'BM25L'"),
    (lambda m: m.update(counts=True), r"holds counts False, the manifest says True"),
    (lambda m: (m["shards"][0].update(documents=2), m["shards"][1].update(documents=1, first_document=2)),
     r"holds documents 1, the manifest says 2"),
])
def test_a_manifest_that_is_not_what_its_files_hold_is_refused(client, tmp_path, edit, message):
    ShardedModel("BM25", client=client).fit([[["a"]], [["b"], ["a", "b"]]]).save(tmp_path)
    edit_manifest(tmp_path, edit)
    with pytest.raises(ValueError, match=message):
        ShardedModel.load(tmp_path, client=client)


@pytest.mark.parametrize("name,params", [("BM25", {"k": 0.9, "b": 0.4}), ("BM25T", {}), ("BM25F", {})])
@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
def test_shards_analyze_their_texts(client, tmp_path, name, params, counts):
    import json

    analyzer = rankvane_ext.Analyzer("english")
    rng = random.Random(name)
    words = ["The", "runners", "RUNNING", "café", "東京都", "dogs", "and", "jumped", ""]
    fields = [[" ".join(rng.choice(words) for _ in range(rng.randrange(6))) for _ in range(20)]
              for _ in range(2 if name == "BM25F" else 1)]
    cuts = [range(0, 7), range(7, 7), range(7, 20)]
    shards = [[[field[i] for i in part] for part in cuts] for field in fields]
    shards = [list(f) for f in zip(*shards)] if name == "BM25F" else shards[0]
    sharded = ShardedModel(name, client=client, counts=counts, analyzer=analyzer, **params).fit(shards)
    single = getattr(rankvane_ext, name)(counts=counts)
    tokens = [analyzer.tokenize(field) for field in fields]
    single.set_model(tokens if name == "BM25F" else tokens[0], **params)
    queries = ["running dogs", "Café", "", "東京"]

    assert_same(sharded.get_scores(queries), single.get_scores(analyzer.tokenize(queries)), "scores")
    assert_same(sharded.get_topk(queries, 3), single.get_topk(analyzer.tokenize(queries), 3), "top 3")
    assert_same(sharded.df, single.df, "df")
    with pytest.raises(TypeError, match="analyzes its own input"):
        sharded.get_topk([["run"]])
    sharded.save(tmp_path / "index")
    manifest = json.loads((tmp_path / "index" / "manifest.json").read_text())
    assert manifest["analyzer"] == analyzer.settings()
    loaded = ShardedModel.load(tmp_path / "index", client=client)
    assert loaded.analyzer == analyzer
    assert_same(loaded.get_topk(queries, 3), single.get_topk(analyzer.tokenize(queries), 3), "top 3 after load")
    manifest["analyzer"]["stem"] = False
    (tmp_path / "index" / "manifest.json").write_text(json.dumps(manifest))
    with pytest.raises(ValueError, match="holds analyzer .*, the manifest says"):
        ShardedModel.load(tmp_path / "index", client=client)


# ---- updates and filters ----

def random_fields(rng, name, count):
    return [random_docs(rng, count) for _ in range(2 if name == "BM25F" else 1)]


def as_corpus(name, fields):
    # What the single model's set_model and add_documents take.
    return fields if name == "BM25F" else fields[0]


def random_updates(rng, name, fields, steps):
    """Additions and deletions at random, applied to `fields` (the documents
    a fresh fit should see) as they are yielded."""
    for _ in range(steps):
        doc_n = len(fields[0])
        if doc_n and rng.random() < 0.5:
            indices = rng.sample(range(doc_n), rng.randint(1, doc_n))
            for field in fields:
                field[:] = [doc for i, doc in enumerate(field) if i not in set(indices)]
            # numpy's integers are indices too.
            yield "delete", [np.int64(i) if i % 2 else i for i in indices]
        else:
            added = random_fields(rng, name, rng.randint(0, 7))
            for field, new in zip(fields, added):
                field.extend(new)
            yield "add", as_corpus(name, added)


def fitted_at_random(client, rng, name, params, fields, counts=False, **options):
    cuts = random_split(rng, list(range(len(fields[0]))), rng.randint(1, 4))
    shards = [[[field[i] for i in part] for part in cuts] for field in fields]
    shards = [list(f) for f in zip(*shards)] if name == "BM25F" else shards[0]
    return ShardedModel(name, client=client, counts=counts, **options, **params).fit(shards)


# Each weighting with one of the two ways additions go: the pairs keep CI short.
@pytest.mark.parametrize("counts, limit", [(False, None), (True, 4)], ids=["presence-last-shard", "counts-new-shards"])
@pytest.mark.parametrize("name,params", CASES)
def test_updates_equal_a_fresh_fit_of_the_current_documents(client, name, params, counts, limit):
    rng = random.Random(f"updates-{name}-{params}-{counts}-{limit}")
    fields = random_fields(rng, name, rng.randint(1, 12))
    sharded = fitted_at_random(client, rng, name, params, fields, counts, max_shard_documents=limit)
    queries = random_queries(rng)
    fitted_shards = len(sharded.shard_doc_counts)
    for step, (kind, argument) in enumerate(random_updates(rng, name, fields, 5)):
        doc_n = sharded.doc_n
        if kind == "add":
            assert sharded.add_documents(argument) == range(doc_n, len(fields[0]))
        else:
            assert sharded.delete_documents(argument) is None
        single = single_fit(name, params, as_corpus(name, fields), counts)
        assert sum(sharded.shard_doc_counts) == len(fields[0])
        assert_same(sharded.get_scores(queries), single.get_scores(queries), f"scores after step {step}")
        if limit is not None:
            # Shards that additions opened hold no more than the limit.
            assert all(count <= limit for count in sharded.shard_doc_counts[fitted_shards:])
    assert_equal_models(sharded, single, name, queries)


def test_additions_past_the_limit_open_new_shards(client):
    docs = [["a", "b"], ["b"], ["c"], ["a"], ["b", "c"]]
    sharded = ShardedModel("BM25T", client=client, max_shard_documents=3).fit([docs[:3], docs[3:]])
    added = [["a"], ["c", "c"], [], ["b", "a"], ["d"], ["a", "d"]]
    assert sharded.add_documents(added) == range(5, 11)
    # The last shard fills up to the limit, then new shards of the limit each.
    assert sharded.shard_doc_counts == [3, 3, 3, 2]
    assert_equal_models(sharded, single_fit("BM25T", {}, docs + added), "BM25T", [["a"], ["d", "c"], []])
    sharded.delete_documents([9, 0])
    assert sharded.shard_doc_counts == [2, 3, 3, 1]
    unlimited = ShardedModel("BM25", client=client).fit([docs[:3], docs[3:]])
    unlimited.add_documents(added)
    assert unlimited.shard_doc_counts == [3, 8]


@pytest.mark.parametrize("limit, error", [(0, ValueError), (-2, ValueError), ("3", TypeError), (2.0, TypeError)])
def test_a_shard_limit_is_a_positive_int(client, limit, error):
    with pytest.raises(error, match="max_shard_documents"):
        ShardedModel("BM25", client=client, max_shard_documents=limit)


BAD_UPDATES = [
    ("delete", [5]),                 # out of range
    ("delete", [-1]),                # negative
    ("delete", [1, 3, 1]),           # repeated
    ("delete", [0, 1.0]),            # not an integer
    ("delete", [np.int64(2), "x"]),
    ("delete", [np.float64(1)]),
    ("delete", "ab"),
    ("add", "in the last shard"),    # a bad document where the last shard takes it ...
    ("add", "in a new shard"),       # ... and where a new one, fitted first, does
]


@pytest.mark.parametrize("name, update", [(name, update) for name in ("BM25", "BM25F") for update in BAD_UPDATES]
                         + [("BM25F", ("add", "fields of different lengths")), ("BM25F", ("add", "one field")),
                            ("BM25F", ("add", "texts for fields"))])
def test_bad_updates_raise_as_one_model_does_and_change_nothing(client, name, update):
    docs = [["a", "b"], ["b"], ["c"], ["a"], ["b", "c"]]
    fields = [docs, [["x"], [], ["a"], ["x", "b"], []]] if name == "BM25F" else [docs]
    kind, argument = update
    if kind == "add":
        good, bad = [["a"]] * 3, [["a", 3]]
        if argument == "fields of different lengths":
            argument = [good, good[:1]]
        elif argument == "one field":
            argument = [good * 2]    # past the limit: a new shard alone would take them
        elif argument == "texts for fields":
            argument = ["a", "b"]
        else:
            added = bad + good if argument == "in the last shard" else good + bad
            argument = as_corpus(name, [added] * len(fields))
    shards = [[field[:2] for field in fields], [field[2:] for field in fields]]
    sharded = ShardedModel(name, client=client, max_shard_documents=4).fit(
        shards if name == "BM25F" else [shard[0] for shard in shards])
    single = getattr(rankvane_ext, name)()
    single.set_model(as_corpus(name, fields))
    queries = [["a"], ["b", "c"], ["x"]]
    before = sharded.get_scores(queries), sharded.shard_doc_counts, sharded.df
    method = f"{kind}_documents"
    with pytest.raises(Exception) as expected:
        getattr(single, method)(argument)
    with pytest.raises(expected.type) as raised:
        getattr(sharded, method)(argument)
    if kind == "delete" or update[1] in ("fields of different lengths", "one field"):
        assert str(raised.value) == str(expected.value)
    assert (sharded.get_scores(queries), sharded.shard_doc_counts, sharded.df) == before
    assert_same(sharded.get_topk(queries, 5), single.get_topk(queries, 5), "top 5 after a refused update")


def model_state(sharded, name, queries):
    """What a user can read of a sharded model, compared bit for bit."""
    state = [sharded.shard_doc_counts, sharded.doc_n, sharded.avgdl, sharded.df, sharded.idf,
             sharded.get_scores(queries), sharded.get_topk(queries, sharded.doc_n),
             sharded.topk_arrays(queries, min(3, sharded.doc_n))[1].tolist()]
    if name == "BM25T":
        state.append(sharded.optk_set)
    if name == "BM25F":
        state += [sharded.field_avgdl, sharded.total_df]
    return state


def fail_for_shard(monkeypatch, module, function, doc_n):
    """Makes `module.function` fail for a shard of `doc_n` documents (its
    first argument, or the corpus a fit takes last), as a worker that runs
    out of memory part-way would."""
    original = getattr(module, function)

    def failing(*args):
        held = args[0].doc_n if hasattr(args[0], "doc_n") else len(args[-1])
        if held == doc_n:
            raise MemoryError(f"{function} failed for the shard of {doc_n} documents")
        return original(*args)

    monkeypatch.setattr(module, function, failing)


# (class, how the model is made, update, task that fails, documents of the
# shard it fails for). Shards hold 3, 4 and 5 documents; each failure hits
# the second shard, after the first has done the same step.
FAILURES = [
    ("BM25", "fit", ("add", 2), "weigh_shard", 4),
    ("BM25", "fit", ("delete", [0, 8]), "weigh_shard", 4),
    ("BM25", "fit", ("delete", [0, 3]), "delete_from_shard", 4),
    ("BM25", "fit", ("add", 6), "fit_shard", 4),            # past the limit: new shards of 4, 2
    ("BM25T", "fit", ("add", 1), "continue_log_sums", 4),
    ("BM25F", "fit", ("delete", [4]), "weigh_shard", 4),
    ("BM25Plus", "loaded", ("add", 2), "recount_shard", 4),
    ("BM25", "loaded", ("delete", [1, 11]), "weigh_shard", 4),
]


@pytest.mark.parametrize("name, made, update, task, doc_n", FAILURES)
def test_an_update_failing_in_one_shard_leaves_every_shard_as_it_was(client, tmp_path, monkeypatch, name, made,
                                                                     update, task, doc_n):
    from rankvane_dask import _worker

    rng = random.Random(f"failure-{name}-{update}-{task}")
    fields = random_fields(rng, name, 12)
    bounds = [(0, 3), (3, 7), (7, 12)]
    shards = [[field[begin:end] for field in fields] for begin, end in bounds]
    sharded = ShardedModel(name, client=client, max_shard_documents=7).fit(
        shards if name == "BM25F" else [shard[0] for shard in shards])
    if made == "loaded":
        sharded.save(tmp_path)
        sharded = ShardedModel.load(tmp_path, client=client)
    queries = random_queries(rng)
    before = model_state(sharded, name, queries)
    kind, argument = update
    if kind == "add":
        added = random_fields(rng, name, argument)
        argument = as_corpus(name, added)
    if task == "weigh_shard" and kind == "delete":
        doc_n -= sum(begin <= i < end for i in argument for begin, end in bounds[1:2])
    fail_for_shard(monkeypatch, _worker, task, doc_n)
    with pytest.raises(MemoryError, match=f"{task} failed"):
        getattr(sharded, f"{kind}_documents")(argument)
    assert_same(model_state(sharded, name, queries), before, "the model after a failed update")
    monkeypatch.undo()
    # The same update, retried, equals a fresh fit.
    getattr(sharded, f"{kind}_documents")(argument)
    if kind == "add":
        for field, new in zip(fields, added):
            field.extend(new)
    else:
        fields = [[doc for i, doc in enumerate(field) if i not in argument] for field in fields]
    assert_equal_models(sharded, single_fit(name, {}, as_corpus(name, fields)), name, queries)


def test_queries_racing_updates_see_the_model_before_or_after(client):
    """Threads query while another updates: every answer is that of one of the
    successive models, bit for bit, and no thread goes back to an older one."""
    import threading

    rng = random.Random("race")
    docs = random_docs(rng, 40)
    sharded = ShardedModel("BM25L", client=client).fit([docs[:10], docs[10:25], docs[25:]])
    queries = random_queries(rng)
    updates = []
    current = list(docs)
    answers = [single_fit("BM25L", {}, current).get_scores(queries)]
    for step in range(6):
        if step % 2:
            indices = rng.sample(range(len(current)), 3)
            updates.append(("delete", indices))
            current = [doc for i, doc in enumerate(current) if i not in indices]
        else:
            added = random_docs(rng, 3)
            updates.append(("add", added))
            current = current + added
        answers.append(single_fit("BM25L", {}, current).get_scores(queries))
    # An answer names the model it came from; the length tells additions apart.
    seen = {}
    failures = []
    done = threading.Event()

    def update():
        try:
            for kind, argument in updates:
                getattr(sharded, f"{kind}_documents")(argument)
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)
        finally:
            done.set()

    def query(reader):
        seen[reader] = []
        try:
            while not done.is_set() or len(seen[reader]) < 2:
                scores = sharded.scores_array(queries).tolist()
                matches = [i for i, answer in enumerate(answers) if bits(answer) == bits(scores)]
                assert matches, "a query saw a model between two updates"
                seen[reader].append(matches[-1])
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=update)] + [threading.Thread(target=query, args=(r,)) for r in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(CLUSTER_TIMEOUT / 2)
    assert not any(thread.is_alive() for thread in threads), "a thread is stuck"
    if failures:
        raise failures[0]
    for order in seen.values():
        assert order == sorted(order), "a query saw an older model after a newer one"
    assert_same(sharded.get_scores(queries), answers[-1], "scores after the updates")


def bits(value):
    import marshal

    return marshal.dumps(value, 2)


@pytest.mark.parametrize("name,params", [("BM25T", {"k": 1.1}), ("BM25F", {"w": [2.0, 1.0]}), ("BM25Plus", {})])
def test_updates_survive_save_and_load(client, tmp_path, name, params):
    import json

    rng = random.Random(f"save-updates-{name}")
    fields = random_fields(rng, name, 15)
    sharded = fitted_at_random(client, rng, name, params, fields, max_shard_documents=6)
    queries = random_queries(rng)
    for kind, argument in random_updates(rng, name, fields, 4):
        getattr(sharded, f"{kind}_documents")(argument)
    sharded.save(tmp_path)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    assert [s["documents"] for s in manifest["shards"]] == sharded.shard_doc_counts
    assert manifest["statistics"]["doc_n"] == len(fields[0])
    loaded = ShardedModel.load(tmp_path, client=client)
    assert loaded.max_shard_documents == 6
    assert_equal_models(loaded, single_fit(name, params, as_corpus(name, fields)), name, queries)
    # A loaded model, whose mapped shards hold the corpus's df and not their
    # own, updates as exactly. Additions change the last shard alone: the
    # others, weighed again, must travel between workers as what they hold
    # now, not as the file they were mapped from.
    added = random_fields(rng, name, 2)
    loaded.add_documents(as_corpus(name, added))
    for field, new in zip(fields, added):
        field.extend(new)
    single = single_fit(name, params, as_corpus(name, fields))
    assert_equal_models(loaded, single, name, queries)
    moved = loaded.client.gather([loaded.client.submit(scores_after_a_move, shard, queries, pure=False)
                                  for shard in loaded._state.shards])
    assert_same(np.concatenate(moved, axis=1).tolist(), single.get_scores(queries), "scores of moved shards")
    for kind, argument in random_updates(rng, name, fields, 3):
        getattr(loaded, f"{kind}_documents")(argument)
    # Saved again over the files it was loaded from.
    loaded.save(tmp_path)
    assert_equal_models(ShardedModel.load(tmp_path, client=client),
                        single_fit(name, params, as_corpus(name, fields)), name, queries)


def scores_after_a_move(shard, queries):
    import pickle

    return rankvane_ext.scores_array(pickle.loads(pickle.dumps(shard)).model, queries)


def test_an_analyzed_model_updates_with_texts(client, tmp_path):
    analyzer = rankvane_ext.Analyzer("english")
    texts = ["The runners", "dogs RUNNING", "", "café and dogs", "jumped"]
    sharded = ShardedModel("BM25", client=client, analyzer=analyzer, max_shard_documents=2).fit([texts[:2], texts[2:]])
    sharded.save(tmp_path)
    loaded = ShardedModel.load(tmp_path, client=client)
    for model in (sharded, loaded):
        assert model.add_documents(["running café", "東京都 dogs"]) == range(5, 7)
        model.delete_documents([0, 3])
    current = [texts[1], texts[2], texts[4], "running café", "東京都 dogs"]
    single = rankvane_ext.BM25(analyzer=analyzer)
    single.set_model(current)
    queries = ["running dogs", "Café", ""]
    for model in (sharded, loaded):
        assert_same(model.get_scores(queries), single.get_scores(queries), "scores")
        assert_same(model.get_topk(queries, 3), single.get_topk(queries, 3), "top 3")
        assert_same(model.df, single.df, "df")


# The masks are cut per shard on the client; each shard's filtered top-n is
# the single model's, which tests/test_allow.py runs under the sanitizers.
@pytest.mark.client_glue
@pytest.mark.parametrize("name,params", [(name, options[-1]) for name, options in PARAMS.items()])
@pytest.mark.parametrize("seed", range(2))
def test_allow_masks_are_global(client, name, params, seed):
    rng = random.Random(f"allow-{name}-{seed}")
    fields = random_fields(rng, name, rng.randint(1, 20))
    sharded = fitted_at_random(client, rng, name, params, fields)
    single = getattr(rankvane_ext, name)()
    single.set_model(as_corpus(name, fields), **params)
    queries = random_queries(rng)
    doc_n = len(fields[0])
    docs = [{"id": str(i)} if name == "BM25F" else f"doc {i}" for i in range(doc_n)]
    masks = [
        [rng.random() < 0.3 for _ in range(doc_n)],                                  # one row for every query
        np.array([[rng.random() < 0.5 for _ in range(doc_n)] for _ in queries]),     # one per query
        np.zeros(doc_n, dtype=bool),                                                 # nothing allowed
        np.ones((len(queries), doc_n), dtype=bool),
    ]
    for mask in masks:
        for n in sorted({0, 1, min(3, doc_n), doc_n}):
            ours = sharded.topk_arrays(queries, n, allow=mask)
            theirs = rankvane_ext.topk_arrays(single, queries, n, allow=mask)
            for got, expected in zip(ours, theirs):
                assert got.dtype == expected.dtype and got.shape == expected.shape
                assert_same(got.tolist(), expected.tolist(), f"filtered top {n}")
            assert_same(sharded.get_topk(queries, n, allow=mask), single.get_topk(queries, n, allow=mask),
                        f"filtered get_topk {n}")
        assert sharded.get_topk_docs(queries, docs, 2 if doc_n > 1 else 1, allow=mask) == \
            single.get_topk_docs(queries, docs, 2 if doc_n > 1 else 1, allow=mask)


@pytest.mark.parametrize("allow, n", [
    (np.ones(6, dtype=bool), 1),              # one flag too many
    (np.ones(4, dtype=bool), 1),              # one too few
    (np.ones((3, 5), dtype=bool), 1),         # rows for three queries, two asked
    (np.ones((1, 2, 5), dtype=bool), 1),
    (np.ones(5), 1),                          # not boolean
    ([1, 0, 1, 0, 1], 1),
    (True, 1),
    (object(), 1),
    (np.ones(5, dtype=bool), 6),              # n > N before the mask
])
def test_bad_masks_raise_as_one_model_does(client, allow, n):
    docs = [["a", "b"], ["b"], ["c"], ["a"], ["b", "c"]]
    sharded = ShardedModel("BM25", client=client).fit([docs[:2], [], docs[2:]])
    single = rankvane_ext.BM25()
    single.set_model(docs)
    queries = [["a"], ["b"]]
    with pytest.raises((ValueError, IndexError)) as expected:
        single.get_topk(queries, n, allow=allow)
    with pytest.raises(expected.type) as raised:
        sharded.get_topk(queries, n, allow=allow)
    assert str(raised.value) == str(expected.value)


# ---- worker processes (skipped under the sanitizers: workers would inherit the preload) ----

@pytest.fixture(scope="module")
def process_client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, **LOOPBACK) as cluster, \
            distributed.Client(cluster) as dask_client:
        yield dask_client


@pytest.mark.dask_processes
@pytest.mark.parametrize("name,params", [(name, options[-1]) for name, options in PARAMS.items()])
def test_worker_processes_give_the_same_results(process_client, name, params):
    rng = random.Random(f"processes-{name}")
    fields = [random_docs(rng, 40) for _ in range(2 if name == "BM25F" else 1)]
    cuts = random_split(rng, list(range(40)), 5)
    shards_per_field = [[[field[i] for i in part] for part in cuts] for field in fields]
    sharded = sharded_fit(process_client, name, params, shards_per_field)
    assert_equal_models(sharded, single_fit(name, params, corpus_of(name, fields)), name, random_queries(rng))
    # Each worker gives rankvane_ext the threads Dask gives it.
    assert set(process_client.run(lambda: rankvane_ext.get_num_threads()).values()) == {1}


@pytest.mark.dask_processes
def test_a_worker_killed_mid_batch_still_gives_the_right_result():
    import os
    import time
    from concurrent.futures import ThreadPoolExecutor

    rng = random.Random("kill")
    vocabulary = [f"t{i}" for i in range(300)]
    docs = random_docs(rng, 20000, vocabulary)
    shards = [docs[i:i + 5000] for i in range(0, 20000, 5000)]
    # BM25L weighs every document for every known term: no early stop, so
    # the batch lasts long enough to be caught in the middle.
    queries = [rng.sample(vocabulary, 4) for _ in range(1500)]
    expected = single_fit("BM25L", {}, docs).get_topk(queries, 10)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, **LOOPBACK) as cluster, \
            distributed.Client(cluster) as client:
        model = ShardedModel("BM25L", client=client).fit(shards)
        pids = client.run(os.getpid)
        with ThreadPoolExecutor(1) as pool:
            batch = pool.submit(model.get_topk, queries, 10)
            deadline = time.monotonic() + 30
            busy = []
            while not busy and not batch.done() and time.monotonic() < deadline:
                busy = [address for address, tasks in client.processing().items() if tasks]
                time.sleep(0.002)
            assert busy, "the batch ended before a worker could be killed"
            os.kill(pids[busy[0]], signal.SIGKILL)
            assert_same(batch.result(timeout=CLUSTER_TIMEOUT), expected, "top 10 after a worker was killed")
        # The lost shards were rebuilt from their lineage and serve again.
        assert_same(model.get_topk(queries[:50], 10), (expected[0][:50], expected[1][:50]), "top 10 afterwards")
