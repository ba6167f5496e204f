"""rankvane_ext.set_num_threads: batch calls spread over native threads give
the results of one thread, bit for bit, for every class and call."""

import marshal
import multiprocessing
import os
import random
import subprocess
import sys

import pytest

import rankvane
import rankvane_ext



@pytest.fixture
def threads():
    """Restores the default of one thread after the test."""
    yield rankvane_ext.set_num_threads
    rankvane_ext.set_num_threads(1)


def corpus_and_queries(seed, docs=3000, words=400):
    rng = random.Random(seed)
    vocabulary = [f"w{i}" for i in range(words)]
    weights = [1.0 / (i + 1) for i in range(words)]
    corpus = [rng.choices(vocabulary, weights, k=rng.randint(0, 25)) for _ in range(docs)]
    queries = [rng.choices(vocabulary, weights, k=rng.randint(0, 5)) for _ in range(203)]
    return corpus, queries


def fitted(name, corpus, counts=False):
    model = getattr(rankvane_ext, name)(counts=True) if counts else getattr(rankvane, name)()
    if name == "BM25F":
        model.set_model([[doc[:3] for doc in corpus], corpus])
    else:
        model.set_model(corpus)
    return model


def bits(value):
    # Floats in binary (-0.0 and NaN payloads count), and far quicker than repr.
    return marshal.dumps(value, 2)


def results(model, queries, docs):
    return (
        model.get_scores(queries),
        model.get_topk(queries, 1),
        model.get_topk(queries, 10),
        model.get_topk(queries, 1000),
        model.get_topk_docs(queries, docs, 7),
    )


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name", ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"])
def test_every_thread_count_gives_the_same_bits(threads, name, counts):
    corpus, queries = corpus_and_queries(5)
    docs = [{"id": str(i)} for i in range(len(corpus))] if name == "BM25F" else [str(i) for i in range(len(corpus))]
    threads(1)
    model = fitted(name, corpus, counts)
    expected = bits(results(model, queries, docs))
    expected_tf = bits(model.tf)
    for count in (2, 4, 0):
        threads(count)
        assert bits(results(model, queries, docs)) == expected, count
        # A fit spread over threads builds the same table.
        assert bits(fitted(name, corpus, counts).tf) == expected_tf, count


def test_the_setting(threads):
    assert rankvane_ext.get_num_threads() == 1
    threads(3)
    assert rankvane_ext.get_num_threads() == 3
    threads(0)
    usable = len(os.sched_getaffinity(0))
    assert 1 <= rankvane_ext.get_num_threads() <= usable


@pytest.mark.parametrize("value, error", [(-1, ValueError), (1025, ValueError), (10**12, ValueError),
                                          (10**30, ValueError), (1.5, TypeError), ("2", TypeError)])
def test_bad_settings_are_refused(threads, value, error):
    with pytest.raises(error):
        rankvane_ext.set_num_threads(value)
    assert rankvane_ext.get_num_threads() == 1


def test_errors_in_a_parallel_batch_reach_the_caller(threads):
    corpus, queries = corpus_and_queries(6)
    model = fitted("BM25", corpus)
    threads(2)
    with pytest.raises(IndexError, match="Parameter 'n' exceeds the document length."):
        model.get_topk(queries, len(corpus) + 1)
    with pytest.raises(IndexError, match="Parameter 'docs' holds 3 documents"):
        model.get_topk_docs(queries, ["a", "b", "c"], 10)


def _child_topk(model, queries, connection):
    rankvane_ext.set_num_threads(2)
    connection.send(repr(model.get_topk(queries, 10)))
    connection.close()


def test_a_forked_child_gets_a_pool_of_its_own(threads):
    """The parent's worker threads do not exist in a child made by fork."""
    corpus, queries = corpus_and_queries(7)
    model = fitted("BM25", corpus)
    threads(2)
    expected = repr(model.get_topk(queries, 10))  # the parent's pool now exists
    context = multiprocessing.get_context("fork")
    receiving, sending = context.Pipe(duplex=False)
    child = context.Process(target=_child_topk, args=(model, queries, sending))
    child.start()
    sending.close()
    assert receiving.poll(60), "the child did not answer"
    assert receiving.recv() == expected
    child.join(30)
    assert child.exitcode == 0


ADDRESS_LIMITED_BATCH = """
import random, resource, sys
import rankvane, rankvane_ext
rng = random.Random(3)
vocabulary = [f"w{i}" for i in range(300)]
corpus = [rng.choices(vocabulary, k=rng.randint(0, 20)) for _ in range(2000)]
queries = [rng.choices(vocabulary, k=rng.randint(1, 4)) for _ in range(2000)]
model = rankvane.BM25()
model.set_model(corpus)
expected = model.get_topk(queries, 10)
limit = int(sys.argv[1]) << 20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
rankvane_ext.set_num_threads(int(sys.argv[2]))
for _ in range(3):
    assert model.get_topk(queries, 10) == expected
print("same results")
"""


# The sanitizers' runtimes reserve terabytes of address space: not under them.
@pytest.mark.address_limit
@pytest.mark.parametrize("limit_mib, threads", [(1024, 200), (1024, 1024), (400, 200), (600, 1024)])
def test_more_threads_than_the_address_space_allows(limit_mib, threads, tmp_path):
    """A pool the process cannot afford starts the threads it can, down to
    none, and the batch still answers; the process never aborts."""
    script = tmp_path / "batch.py"
    script.write_text(ADDRESS_LIMITED_BATCH)
    done = subprocess.run([sys.executable, str(script), str(limit_mib), str(threads)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "same results"
