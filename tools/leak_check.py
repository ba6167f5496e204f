"""Leak check: fit, score, save and load every class in a loop.

    python tools/leak_check.py [--rounds N]      run the loop, check RSS growth
    python tools/leak_check.py --filter-lsan LOG print "reports bytes" of the
                                                 LeakSanitizer leaks in LOG
                                                 allocated from module code

Each round runs, for every class, a fit, scoring, top-n, record retrieval,
model and corpus save and load into a new object, attribute reads and writes,
and the error paths (a load missing a key, a load of a wrong value type, an
n beyond the corpus), which is where an unreleased reference or buffer would
hide. The first half of the rounds warms the allocator and the interpreter's
caches up; over the second half the resident set size must stay flat and the
interpreter's allocated block count must grow by less than one block per
class and round (a leaked result or table would leave hundreds).
Under AddressSanitizer the RSS is dominated by its quarantine, so only the
numbers are printed there and LeakSanitizer's report is the check.
"""

import argparse
import gc
import os
import pickle
import random
import re
import sys
import tempfile

CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
FIT_ARGS = {
    "TFIDF": (), "BM25": (1.2, 0.75), "BM11": (1.2,), "BM15": (1.2,),
    "BM25L": (1.2, 0.75, 0.5), "BM25Plus": (1.2, 0.75, 1.0),
    "BM25T": (1.2, 0.75, 0.05, 30), "BM25F": (1.2, [0.75, 0.5], [2.0, 1.0]),
}
# Allowed growth after warm-up, for the whole measured part of the run.
RSS_SLACK_BYTES = 4 << 20


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def make_corpus(rng, docs=100, vocab=300, length=12):
    words = [f"w{i}" for i in range(vocab)]
    return [[rng.choice(words) for _ in range(rng.randint(0, length))] for _ in range(docs)]


def one_round(rankvane, corpus, titles, queries, tmp):
    import rankvane_ext

    model_path = os.path.join(tmp, "m.pkl")
    index_path = os.path.join(tmp, "m.idx")
    corpus_path = os.path.join(tmp, "c.pkl")
    texts = [" ".join(d) for d in corpus]
    records = [{"title": " ".join(t), "text": " ".join(d)} for t, d in zip(titles, corpus)]
    for name in CLASSES:
        cls = getattr(rankvane, name)
        model = cls()
        if name == "BM25F":
            model.set_model([titles, corpus], *FIT_ARGS[name])
            docs = records
        else:
            model.set_model(corpus, *FIT_ARGS[name])
            docs = texts
        model.get_scores(queries)
        model.get_topk(queries, 10)
        model.get_topk_docs(queries, docs, 3)
        model.save_model(model_path)
        model.save_corpus(corpus_path, texts)
        again = cls()
        again.load_model(model_path)
        again.load_corpus(corpus_path)
        again.get_topk(queries, 5)
        # index files, read and mapped, and a truncated one
        rankvane_ext.save_index(model, index_path)
        for mmap in (False, True):
            rankvane_ext.load_index(index_path, mmap=mmap).get_topk(queries, 5)
        with open(index_path, "rb") as f:
            head = f.read(200)
        with open(index_path, "wb") as f:
            f.write(head)
        try:
            rankvane_ext.load_index(index_path)
        except ValueError:
            pass
        # attribute round trips copy whole tables both ways
        again.tf = again.tf
        again.freq = model.freq
        again.doc_n = model.doc_n
        # error paths
        try:
            model.get_topk(queries, len(corpus) + 1)
        except IndexError:
            pass
        with open(model_path, "rb") as f:
            content = pickle.load(f)
        last = list(content)[-1]
        del content[last]
        with open(model_path, "wb") as f:
            pickle.dump(content, f)
        try:
            cls().load_model(model_path)
        except KeyError:
            pass
        with open(model_path, "wb") as f:
            pickle.dump({key: "not a value" for key in content}, f)
        try:
            cls().load_model(model_path)
        except RuntimeError:
            pass
        try:
            model.dl = [1, "x"]
        except TypeError:
            pass
        del model, again


def run(rounds):
    import rankvane

    rng = random.Random(7)
    corpus = make_corpus(rng)
    titles = make_corpus(rng, docs=len(corpus), length=4)
    queries = [rng.sample(corpus[i], min(3, len(corpus[i]))) for i in range(0, len(corpus), 5)]
    under_asan = "asan" in os.environ.get("LD_PRELOAD", "")
    warm = max(1, rounds // 2)
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(rounds):
            one_round(rankvane, corpus, titles, queries, tmp)
            if i + 1 == warm:
                gc.collect()
                rss0, blocks0 = rss_bytes(), sys.getallocatedblocks()
        gc.collect()
        rss1, blocks1 = rss_bytes(), sys.getallocatedblocks()
    measured = rounds - warm
    print(
        f"leak loop: {rounds} rounds x {len(CLASSES)} classes ({warm} warm-up); "
        f"RSS {rss0 / 2**20:.1f} -> {rss1 / 2**20:.1f} MiB, "
        f"allocated blocks {blocks0} -> {blocks1}"
    )
    if under_asan:
        print("under AddressSanitizer: RSS not judged, LeakSanitizer reports at exit")
        return 0
    failed = False
    if rss1 - rss0 > RSS_SLACK_BYTES:
        print(f"FAIL: RSS grew by {(rss1 - rss0) / 2**20:.1f} MiB over {measured} rounds")
        failed = True
    # pymalloc counts live objects; one leaked object per round would show.
    if blocks0 and blocks1 - blocks0 >= measured * len(CLASSES):
        print(f"FAIL: {blocks1 - blocks0} more allocated blocks after {measured} rounds")
        failed = True
    if not failed:
        print("leak loop: no growth")
    return 1 if failed else 0


def filter_lsan(path):
    """Count the leak reports whose allocation stack passes through the module."""
    with open(path, errors="replace") as f:
        text = f.read()
    reports = re.split(r"\n(?=(?:Direct|Indirect) leak of )", text)
    count = size = 0
    for report in reports:
        m = re.match(r"(?:Direct|Indirect) leak of (\d+) byte", report)
        if not m:
            continue
        if re.search(r"rankvane\.cpython|/src/model/|/src/binding\.cpp", report):
            count += 1
            size += int(m.group(1))
    print(count, size)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--filter-lsan")
    args = parser.parse_args()
    if args.filter_lsan:
        return filter_lsan(args.filter_lsan)
    return run(args.rounds)


if __name__ == "__main__":
    sys.exit(main())
