"""One model shared by threads: queries race refits, loads, attribute reads
and writes, and the idf entries that queries make. Every result must be that
of one whole model or of the other, bit for bit, and no thread may hang.

tools/tsan_tests.sh runs this file under ThreadSanitizer."""

import marshal
import random
import threading
import time

import pytest

import rankvane
import rankvane_ext

# Racing loops stop starting rounds after this many seconds; a thread still
# alive JOIN_TIMEOUT seconds after the start is taken as stuck (deadlocked).
DEADLINE = 3.0
JOIN_TIMEOUT = 60.0

VOCAB = [f"w{i}" for i in range(400)]
WEIGHTS = [1.0 / (rank + 1) for rank in range(len(VOCAB))]  # Zipf-like: postings of every length
N = 10


def tokens(rng, count):
    return rng.choices(VOCAB, WEIGHTS, k=count)


def plain_corpus(seed, docs):
    rng = random.Random(seed)
    return [tokens(rng, rng.randint(2, 10)) for _ in range(docs)]


def field_corpus(seed, docs):
    rng = random.Random(seed)
    return [[tokens(rng, rng.randint(0, 4)) for _ in range(docs)],
            [tokens(rng, rng.randint(2, 10)) for _ in range(docs)]]


_rng = random.Random(7)
QUERIES = [tokens(_rng, _rng.randint(1, 4)) for _ in range(12)] + [["unseen", VOCAB[3]], []]
# get_scores answers every document: a few queries keep the conversion short.
SCORED = QUERIES[:3] + QUERIES[-2:]

# Class -> (corpus maker, attribute writes that change no score: a write
# recomputes nothing, and the next set_model sets them all again).
MODELS = {
    "BM25": (plain_corpus, {"k": 9.0, "b": 0.05, "avgdl": 0.5}),
    "BM25L": (plain_corpus, {"k": 9.0, "b": 0.05, "delta": 4.0, "avgdl": 0.5}),
    "BM25T": (plain_corpus, {"k": 9.0, "b": 0.05, "eps": 1.0, "max_iter": 2, "avgdl": 0.5}),
    "BM25F": (field_corpus, {"k": 9.0, "b": [0.1, 0.9], "w": [0.5, 8.0], "avgdl": 0.5,
                             "field_avgdl": [1.0, 1.0]}),
    "TFIDF": (plain_corpus, {"avgdl": 0.5}),
}
# Each reader thread asks for a top n of its own shape, which selects its
# own strategy: short queries at n = 10 prune (rank-ordered for the presence
# classes, block-max for BM25T and BM25F), long queries and large n score
# every document. tests/core races each strategy forced against updates.
LONG_QUERIES = [tokens(_rng, 9) for _ in range(4)]
TOP_PATHS = ("pruned", "long queries", "large n")


def bits(value):
    # Version 2: floats in binary, no shared references; distinguishes
    # -0.0 from 0.0 and compares NaNs by their bits.
    return marshal.dumps(value, 2)


def canonical(value):
    # Attribute values with dicts in key order, so only their content counts.
    if isinstance(value, dict):
        return sorted((key, canonical(item)) for key, item in value.items())
    if isinstance(value, list) and value and isinstance(value[0], (dict, list)):
        return [canonical(item) for item in value]
    return value


def fitted(name, corpus):
    model = getattr(rankvane, name)()
    model.set_model(corpus)
    return model


def top(model, path):
    if path == "long queries":
        return model.get_topk(LONG_QUERIES, N)
    if path == "large n":
        return model.get_topk(QUERIES, 100)
    return model.get_topk(QUERIES, N)


def top_arrays_bits(model):
    return bits([array.tolist() for array in rankvane_ext.topk_arrays(model, QUERIES, N)])


def which(got, expected, what):
    """Index of the reference that `got` equals; fails on a mix or garbage."""
    for index, reference in enumerate(expected):
        if got == reference:
            return index
    raise AssertionError(f"{what}: the result is neither model's")


def race(workers):
    """Runs each worker in a thread, all released at once; re-raises the
    first failure; fails if a thread is still running after JOIN_TIMEOUT."""
    errors = []
    gate = threading.Barrier(len(workers))

    def run(work):
        try:
            gate.wait(JOIN_TIMEOUT)
            work()
        except BaseException as error:  # handed to the main thread
            errors.append(error)

    # Daemons, so a deadlocked thread cannot keep the test process alive.
    threads = [threading.Thread(target=run, args=(work,), name=getattr(work, "__name__", "worker"), daemon=True)
               for work in workers]
    for thread in threads:
        thread.start()
    end = time.monotonic() + JOIN_TIMEOUT
    for thread in threads:
        thread.join(max(0.0, end - time.monotonic()))
    stuck = [thread.name for thread in threads if thread.is_alive()]
    assert not stuck, f"still running after {JOIN_TIMEOUT}s, deadlocked: {stuck}"
    if errors:
        raise errors[0]


class Readers:
    """Reader threads running `read_once` in a bounded loop, and a writer
    that keeps changing the model until every reader is done."""

    def __init__(self, count, rounds):
        self.count = count
        self.rounds = rounds
        self.finished = []
        self.writes = []
        self.reads = []  # one item per read done (appends are atomic)

    def reader(self, read_once):
        def read():
            try:
                deadline = time.monotonic() + DEADLINE
                done = 0
                # Past `rounds`, readers go on until two writes have landed:
                # on a loaded machine a slow first write could otherwise come
                # after every read, and the race would test nothing.
                while done < self.rounds or len(self.writes) < 2:
                    if time.monotonic() > deadline:
                        break
                    read_once()
                    self.reads.append(True)
                    done += 1
            finally:
                self.finished.append(True)
        return read

    def writer(self, write_once, most=10_000):
        def write():
            deadline = time.monotonic() + DEADLINE
            for step in range(most):
                if len(self.finished) == self.count or time.monotonic() > deadline:
                    break
                write_once(step)
                self.writes.append(step)
                # Each model written stays until some read began after it:
                # of count + 1 reads done since, at most count were already
                # running. Otherwise a quick write could undo the last one
                # before any reader looked, as the interpreter lock lets
                # the writer run on between them.
                wanted = len(self.reads) + self.count + 1
                while len(self.reads) < wanted and len(self.finished) < self.count:
                    if time.monotonic() > deadline:
                        break
                    time.sleep(0.0005)
        return write


# ---- queries racing refits and attribute writes ----

@pytest.mark.parametrize("name", MODELS)
def test_queries_racing_refits_see_one_whole_model(name):
    make_corpus, writes = MODELS[name]
    corpora = [make_corpus(11, 3000), make_corpus(12, 2400)]
    references = [fitted(name, corpus) for corpus in corpora]
    tops = {path: [bits(top(ref, path)) for ref in references] for path in TOP_PATHS}
    scores = [bits(ref.get_scores(SCORED)) for ref in references]
    top_arrays = [top_arrays_bits(ref) for ref in references]
    assert tops["pruned"][0] != tops["pruned"][1] and scores[0] != scores[1], \
        "the corpora must rank differently"
    paths = [path for path in TOP_PATHS if tops[path][0] != tops[path][1]]

    model = fitted(name, corpora[0])
    seen = []
    crowd = Readers(len(paths), rounds=60)

    def read_once(path):
        seen.append(which(bits(top(model, path)), tops[path], path))
        seen.append(which(bits(model.get_scores(SCORED)), scores, "get_scores"))
        # The array forms size their arrays before reading the model, which
        # the refits resize (the corpora differ in N).
        seen.append(which(bits(rankvane_ext.scores_array(model, SCORED).tolist()), scores, "scores_array"))
        seen.append(which(top_arrays_bits(model), top_arrays, "topk_arrays"))

    def refit(step):
        model.set_model(corpora[(step + 1) % 2])
        for attribute, value in writes.items():
            setattr(model, attribute, value)

    race([crowd.reader(lambda path=path: read_once(path)) for path in paths] + [crowd.writer(refit)])
    assert set(seen) == {0, 1}, "the queries never overlapped a refit"


# ---- queries racing additions and deletions ----

@pytest.mark.parametrize("name", MODELS)
def test_queries_racing_updates_see_one_whole_model(name):
    make_corpus, _ = MODELS[name]
    base, extra = make_corpus(31, 2400), make_corpus(32, 600)
    grown = [field + more for field, more in zip(base, extra)] if name == "BM25F" else base + extra
    references = [fitted(name, corpus) for corpus in (base, grown)]
    tops = {path: [bits(top(ref, path)) for ref in references] for path in TOP_PATHS}
    scores = [bits(ref.get_scores(SCORED)) for ref in references]
    model = getattr(rankvane_ext, name)()
    model.set_model(base)
    seen = []
    crowd = Readers(len(TOP_PATHS), rounds=40)

    def read_once(path):
        seen.append(which(bits(top(model, path)), tops[path], path))
        seen.append(which(bits(model.get_scores(SCORED)), scores, "get_scores"))

    def update(step):
        # Alternately grows the model to `grown` and deletes the documents again.
        if step % 2 == 0:
            assert model.add_documents(extra) == range(2400, 3000)
        else:
            model.delete_documents(range(2400, 3000))

    race([crowd.reader(lambda path=path: read_once(path)) for path in TOP_PATHS] + [crowd.writer(update)])
    assert set(seen) == {0, 1}, "the queries never overlapped an update"


# ---- attribute reads racing refits ----

ATTRIBUTE_READS = {
    "BM25": ["tf", "df", "idf", "doc_n", "dl", "freq", "avgdl", "k"],
    "BM25T": ["optk_set", "tf", "doc_n"],
    "BM25F": ["total_df", "field_freq", "field_dl", "field_avgdl", "tf", "idf"],
}


@pytest.mark.parametrize("name", ATTRIBUTE_READS)
def test_attribute_reads_racing_refits_see_one_whole_model(name):
    make_corpus, _ = MODELS[name]
    corpora = [make_corpus(21, 300), make_corpus(22, 240)]
    attributes = ATTRIBUTE_READS[name]
    references = [fitted(name, corpus) for corpus in corpora]
    expected = {attribute: [bits(canonical(getattr(ref, attribute))) for ref in references]
                for attribute in attributes}
    model = fitted(name, corpora[0])
    seen = []
    crowd = Readers(3, rounds=15)

    def read_once():
        for attribute in attributes:
            seen.append(which(bits(canonical(getattr(model, attribute))), expected[attribute], attribute))

    def refit(step):
        model.set_model(corpora[(step + 1) % 2])

    race([crowd.reader(read_once) for _ in range(crowd.count)] + [crowd.writer(refit)])
    assert set(seen) == {0, 1}, "the reads never overlapped a refit"


# ---- queries racing loads ----

@pytest.mark.parametrize("name", ["BM25", "BM25T", "BM25F", "TFIDF"])
def test_queries_racing_loads_see_one_whole_model(name, tmp_path):
    make_corpus, _ = MODELS[name]
    paths = [str(tmp_path / "a.pkl"), str(tmp_path / "b.pkl")]
    for seed, path in zip((31, 32), paths):
        fitted(name, make_corpus(seed, 500)).save_model(path)
    references = []
    for path in paths:
        references.append(getattr(rankvane, name)())
        references[-1].load_model(path)
    tops = [bits(ref.get_topk(QUERIES, N)) for ref in references]
    scores = [bits(ref.get_scores(QUERIES)) for ref in references]
    assert tops[0] != tops[1] and scores[0] != scores[1], "the files must rank differently"

    model = getattr(rankvane, name)()
    model.load_model(paths[0])
    seen = []
    crowd = Readers(3, rounds=100)

    def read_once():
        seen.append(which(bits(model.get_topk(QUERIES, N)), tops, "get_topk"))
        seen.append(which(bits(model.get_scores(QUERIES)), scores, "get_scores"))

    def load(step):
        model.load_model(paths[(step + 1) % 2])

    race([crowd.reader(read_once) for _ in range(crowd.count)] + [crowd.writer(load)])
    assert set(seen) == {0, 1}, "the queries never overlapped a load"


# ---- queries that enter missing idf entries ----

def test_queries_entering_missing_idf_entries_race_other_queries():
    model = fitted("BM25", plain_corpus(41, 800))
    doc_n = model.doc_n
    # Terms of tf that idf lacks: a query on one enters it into idf (as 0.0),
    # which needs the model lock alone while other queries hold it shared.
    novel = [f"novel{i}" for i in range(30)]
    tf = model.tf
    for i, term in enumerate(novel):
        tf[term] = [float(d % (i + 2) == 0) * (i + 1) for d in range(doc_n)]
    model.tf = tf
    without_novel = model.idf
    rng = random.Random(42)
    entering = [[term, VOCAB[rng.randrange(20)]] for term in novel]
    batches = {"entering": entering, "plain": QUERIES}

    def answers():
        return {kind: (bits(model.get_topk(batch, N)), bits(model.get_scores(batch)))
                for kind, batch in batches.items()}

    first = answers()
    assert all(model.idf[term] == 0.0 for term in novel)
    assert answers() == first, "a query must score the same before and after its idf entries exist"
    crowd = Readers(4, rounds=80)

    def read_once(kind):
        batch = batches[kind]
        assert bits(model.get_topk(batch, N)) == first[kind][0], kind
        assert bits(model.get_scores(batch)) == first[kind][1], kind

    def forget(step):
        model.idf = without_novel  # every query on a novel term must enter it again

    race([crowd.reader(lambda kind=kind: read_once(kind)) for kind in ("entering", "entering", "plain", "plain")]
         + [crowd.writer(forget)])
    model.get_topk(entering, N)
    assert {term: model.idf[term] for term in novel} == dict.fromkeys(novel, 0.0)


# ---- the interpreter lock is released during long calls ----

@pytest.fixture(scope="module")
def big_corpus():
    rng = random.Random(51)
    flat = tokens(rng, 8 * 100_000)
    return [flat[start:start + rng.randint(4, 8)] for start in range(0, len(flat), 8)]


@pytest.fixture(scope="module")
def big_model(big_corpus):
    return fitted("BM25", big_corpus)


LONG_CALLS = {
    # A model of its own: the shared one must keep its corpus for other tests.
    "set_model": lambda model, corpus, scale: type(model)().set_model(corpus * scale),
    "get_topk": lambda model, corpus, scale: model.get_topk(corpus[:150] * scale, 100),
    "get_scores": lambda model, corpus, scale: model.get_scores(corpus[:24] * scale),
}


def long_enough_scale(call, model, corpus, seconds=0.2):
    """How many times the call's work must be repeated within one call to
    take `seconds` here, however fast the machine."""
    scale = 1
    while scale < 4096:
        started = time.perf_counter()
        LONG_CALLS[call](model, corpus, scale)
        if time.perf_counter() - started > seconds:
            break
        scale *= 2
    return scale


def run_beside_a_counter(call, model, corpus, scale):
    """Runs the call while a pure-Python thread stamps the time; returns the
    call's start, end and the stamps."""
    ticks = []
    stop = threading.Event()

    def count():
        # Sparse timestamps: one per 1,000 rounds of pure Python.
        rounds = 0
        while not stop.is_set():
            rounds += 1
            if rounds % 1000 == 0:
                ticks.append(time.perf_counter())

    counter = threading.Thread(target=count, daemon=True)
    counter.start()
    while not ticks:
        time.sleep(0.001)
    started = time.perf_counter()
    LONG_CALLS[call](model, corpus, scale)
    ended = time.perf_counter()
    stop.set()
    counter.join(JOIN_TIMEOUT)
    assert not counter.is_alive()
    return started, ended, ticks


@pytest.mark.parametrize("call", LONG_CALLS)
def test_python_threads_run_during_a_long_call(call, big_corpus, big_model):
    scale = 2 * long_enough_scale(call, big_model, big_corpus)
    # The calibration can run on a quiet moment and the call on a busy one
    # (or the other way round): a call too short to tell is run again larger.
    for _ in range(4):
        started, ended, ticks = run_beside_a_counter(call, big_model, big_corpus, scale)
        took = ended - started
        if took > 0.1:
            break
        scale *= 2
    assert took > 0.1, "the call is too short to tell"
    # Holding the interpreter lock, the call would let the counter run only
    # across a switch interval or two at its ends.
    margin = 0.02
    inside = [tick for tick in ticks if started + margin < tick < ended - margin]
    assert inside and inside[-1] - inside[0] > 0.25 * took, (
        f"the counter ran {inside[-1] - inside[0] if inside else 0:.3f}s of a {took:.3f}s call")


def test_set_model_counts_the_corpus_as_it_was_when_called(big_corpus, big_model):
    """The corpus is counted in slices with the interpreter lock let go between
    them: a thread that keeps replacing the caller's documents with equal
    copies (freeing the ones it put there before) must not change the model."""
    corpus = list(big_corpus)
    model = rankvane.BM25()
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            corpus[:] = [list(doc) for doc in corpus]  # one step: always equal

    churner = threading.Thread(target=churn, daemon=True)
    churner.start()
    try:
        model.set_model(corpus)
    finally:
        stop.set()
        churner.join(JOIN_TIMEOUT)
    assert not churner.is_alive()
    assert corpus == big_corpus
    assert bits(model.get_scores(QUERIES)) == bits(big_model.get_scores(QUERIES))
