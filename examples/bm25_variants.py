"""BM25 and its variants side by side, each with explicit parameters.

BM25      k saturates the term weight, b sets how strongly long documents are penalised
BM11      BM25 with b fixed at 1 (full length normalisation)
BM15      BM25 with b fixed at 0 (no length normalisation)
BM25L     adds delta to the length-normalised presence before saturation
BM25Plus  adds delta to the finished BM25 weight (a floor for every document)
"""

from __future__ import annotations

from typing import List, Tuple

import rankvane

from debian_data import load_packages, tokenize

QUERY = "command line tool to convert audio files"


def main() -> None:
    packages = load_packages()
    corpus = [tokenize(p["title"] + "\n" + p["text"]) for p in packages]

    bm25 = rankvane.BM25()
    bm25.set_model(corpus, k=1.2, b=0.75)
    bm11 = rankvane.BM11()
    bm11.set_model(corpus, k=1.2)
    bm15 = rankvane.BM15()
    bm15.set_model(corpus, k=1.2)
    bm25l = rankvane.BM25L()
    bm25l.set_model(corpus, k=1.2, b=0.75, delta=0.5)
    bm25plus = rankvane.BM25Plus()
    bm25plus.set_model(corpus, k=1.2, b=0.75, delta=1.0)

    models: List[Tuple[str, rankvane.Base]] = [
        ("BM25(k=1.2, b=0.75)", bm25),
        ("BM11(k=1.2)", bm11),
        ("BM15(k=1.2)", bm15),
        ("BM25L(k=1.2, b=0.75, delta=0.5)", bm25l),
        ("BM25Plus(k=1.2, b=0.75, delta=1.0)", bm25plus),
    ]
    queries = [tokenize(QUERY)]
    print(f"query {QUERY!r}, top 3 of {len(packages)} packages per model")
    for label, model in models:
        scores, indices = model.get_topk(queries, 3)
        ranked = ", ".join(f"{packages[i]['id']} ({s:.2f})" for s, i in zip(scores[0], indices[0]))
        print(f"  {label:<36} {ranked}")

    # set_tf re-weights a fitted model with other parameters without the corpus;
    # the attributes keep the parameters of the fit.
    bm25.set_tf(2.0, 0.3)
    scores, indices = bm25.get_topk(queries, 3)
    ranked = ", ".join(f"{packages[i]['id']} ({s:.2f})" for s, i in zip(scores[0], indices[0]))
    print(f"  {'BM25 re-weighted: set_tf(2.0, 0.3)':<36} {ranked}")
    print(f"  (bm25.k = {bm25.k}, bm25.b = {bm25.b}: still the fitted values)")


if __name__ == "__main__":
    main()
