"""Shared corpus loaders for the benchmark scripts.

Every script tokenises the same way (lower-case, then runs of letters and
digits), so that the libraries compared see identical token lists.

Corpora:
  debian     63,905 Debian package descriptions, indexed on "text"; queries are
             the "title" lines of 2,000 documents chosen with a fixed seed.
             `debian_fields()` gives the two-field (title, text) corpus.
  debian-spans  the same documents; queries are 2,000 spans of 2 to 5
             consecutive tokens taken from random documents (fixed seed).
  imdb       50,000 IMDB reviews; queries are 2 to 5 consecutive tokens taken
             from random reviews (fixed seed).
  synthetic  1,000,000 documents of about 50 tokens drawn from a Zipf law
             (exponent 1.1) over 400,000 types, with 1,000 queries of 2 to 6
             tokens drawn from the same law (fixed seed).

The data directory is, in order: the `data_dir` argument, the RANKVANE_DATA
environment variable, ../shared/data next to the repository, /work/shared/data.

Not a benchmark by itself; `python bench/corpora.py` prints corpus statistics.
"""

import gzip
import json
import os
import random
import re

import numpy as np

SEED = 20240917
_TOKEN_RE = re.compile(r"[^\W_]+")


def tokenize(text):
    return _TOKEN_RE.findall(text.lower())


def data_dir(override=None):
    candidates = [override, os.environ.get("RANKVANE_DATA")]
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    candidates.append(os.path.join(os.path.dirname(repo), "shared", "data"))
    candidates.append("/work/shared/data")
    for path in candidates:
        if path and os.path.isdir(path):
            return path
    raise FileNotFoundError(
        "no data directory found; set RANKVANE_DATA or pass --data")


def _debian_records(data=None):
    path = os.path.join(data_dir(data), "debian_descriptions.jsonl.gz")
    with gzip.open(path, "rt", encoding="utf-8") as fh:
        return [json.loads(line) for line in fh]


def _drop_empty(queries):
    # Some libraries fail on a query without tokens; every library gets the
    # same filtered batch.
    return [q for q in queries if q]


def debian(data=None, n_queries=2000, seed=SEED):
    """(corpus tokens, query tokens): documents on "text", queries on "title"."""
    records = _debian_records(data)
    corpus = [tokenize(r["text"]) for r in records]
    rng = random.Random(seed)
    picked = rng.sample(range(len(records)), n_queries)
    queries = _drop_empty([tokenize(records[i]["title"]) for i in picked])
    return corpus, queries


def debian_spans(data=None, n_queries=2000, seed=SEED):
    """(corpus tokens, query tokens): documents on "text", span queries."""
    records = _debian_records(data)
    corpus = [tokenize(r["text"]) for r in records]
    return corpus, spans(corpus, n_queries, seed)


def debian_fields(data=None, n_queries=2000, seed=SEED):
    """([title tokens, text tokens], query tokens, records) for BM25F."""
    records = _debian_records(data)
    titles = [tokenize(r["title"]) for r in records]
    texts = [tokenize(r["text"]) for r in records]
    rng = random.Random(seed)
    picked = rng.sample(range(len(records)), n_queries)
    queries = _drop_empty([titles[i] for i in picked])
    return [titles, texts], queries, records


def imdb(data=None, n_queries=1000, seed=SEED):
    path = os.path.join(data_dir(data), "collections", "imdb-reviews",
                        "reviews.jsonl.gz")
    corpus = []
    with gzip.open(path, "rt", encoding="utf-8") as fh:
        for line in fh:
            text = json.loads(line)["text"].replace("<br />", " ")
            corpus.append(tokenize(text))
    return corpus, spans(corpus, n_queries, seed)


def spans(corpus, n_queries, seed=SEED, min_len=2, max_len=5):
    """Queries of min_len to max_len consecutive tokens of random documents.

    Every span occurs in some document, so every query has matches; documents
    shorter than the drawn length are skipped.
    """
    rng = random.Random(seed)
    queries = []
    while len(queries) < n_queries:
        doc = corpus[rng.randrange(len(corpus))]
        length = rng.randint(min_len, max_len)
        if len(doc) < length:
            continue
        start = rng.randrange(len(doc) - length + 1)
        queries.append(doc[start:start + length])
    return queries


def zipf_probabilities(vocab_size, exponent):
    ranks = np.arange(1, vocab_size + 1, dtype=np.float64)
    weights = ranks ** -exponent
    return weights / weights.sum()


def synthetic(n_docs=1_000_000, mean_len=50, jitter=25, vocab_size=400_000,
              exponent=1.1, n_queries=1000, seed=SEED):
    """Zipf corpus: documents of mean_len +- jitter tokens named "t<rank>".

    Token strings are shared objects (one str per type), as a tokeniser with
    interning would give; the corpus still costs ~8 bytes per token in lists.
    """
    rng = np.random.default_rng(seed)
    cdf = np.cumsum(zipf_probabilities(vocab_size, exponent))
    if jitter:
        lengths = rng.integers(mean_len - jitter, mean_len + jitter + 1,
                               size=n_docs)
    else:
        lengths = np.full(n_docs, mean_len, dtype=np.int64)
    bounds = np.concatenate(([0], np.cumsum(lengths)))
    total = int(bounds[-1])
    ids = np.searchsorted(cdf, rng.random(total), side="right")
    np.minimum(ids, vocab_size - 1, out=ids)
    vocab = np.array(["t%d" % i for i in range(vocab_size)], dtype=object)
    tokens = vocab[ids]
    del ids
    b = bounds.tolist()
    corpus = [tokens[b[i]:b[i + 1]].tolist() for i in range(n_docs)]
    del tokens
    q_lengths = rng.integers(2, 7, size=n_queries)
    q_ids = np.searchsorted(cdf, rng.random(int(q_lengths.sum())),
                            side="right")
    np.minimum(q_ids, vocab_size - 1, out=q_ids)
    q_tokens = vocab[q_ids].tolist()
    queries = []
    pos = 0
    for length in q_lengths.tolist():
        queries.append(q_tokens[pos:pos + length])
        pos += length
    return corpus, queries


def synthetic_fields(corpus, title_len=8):
    """Two fields from a one-field corpus: the first tokens and the rest."""
    return [[d[:title_len] for d in corpus], [d[title_len:] for d in corpus]]


def load(name, data=None, quick=False):
    """(corpus, queries) of a named corpus; quick shrinks the synthetic one."""
    if name == "debian":
        return debian(data)
    if name == "debian-spans":
        return debian_spans(data)
    if name == "imdb":
        return imdb(data)
    if name == "synthetic":
        if quick:
            return synthetic(n_docs=50_000, vocab_size=50_000, n_queries=200)
        return synthetic()
    raise ValueError("unknown corpus %r" % name)


CORPORA = ("debian", "debian-spans", "imdb", "synthetic")


def describe(corpus, queries):
    n_tokens = sum(map(len, corpus))
    vocab = set()
    for d in corpus:
        vocab.update(d)
    return {
        "docs": len(corpus),
        "tokens": n_tokens,
        "mean_len": n_tokens / max(1, len(corpus)),
        "types": len(vocab),
        "queries": len(queries),
        "mean_query_len": sum(map(len, queries)) / max(1, len(queries)),
    }


if __name__ == "__main__":
    import argparse
    import time

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default=None)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    for name in CORPORA:
        t0 = time.perf_counter()
        c, q = load(name, args.data, args.quick)
        elapsed = time.perf_counter() - t0
        print(name, describe(c, q), "built in %.1f s" % elapsed)
