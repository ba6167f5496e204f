"""BM25T: BM25 with a saturation parameter k chosen separately for every term.

For each term a damped Newton search, started at k, looks for the k whose
g(k) = k ln(k) / (k - 1) matches a target computed from the term's
length-normalised presences; optk_set holds the k chosen per term.
compute_optimal_k runs that search for one term and gives the same value.
"""

from __future__ import annotations

import math
from typing import Dict, List

import rankvane

from debian_data import load_packages, tokenize

K, B, EPS, MAX_ITER = 1.5, 0.75, 0.05, 100


def sum_log_c(word: str, dl: List[int], avgdl: float, freq: List[Dict[str, int]], b: float) -> float:
    """Sum of ln(presence / length normalisation) over the documents that contain word."""
    total = 0.0
    for length, counts in zip(dl, freq):
        presence = 1.0 if word in counts else 0.0
        value = presence / ((length / avgdl) * b + (1 - b))
        if value > 0:
            total += math.log(value)
    return total


def main() -> None:
    packages = load_packages()
    corpus = [tokenize(p["title"] + "\n" + p["text"]) for p in packages]

    model = rankvane.BM25T()
    model.set_model(corpus, k=K, b=B, eps=EPS, max_iter=MAX_ITER)
    optk_set = model.optk_set
    print(f"BM25T fitted on {model.doc_n} packages: k={model.k}, b={model.b}, eps={model.eps}, max_iter={model.max_iter}")
    print(f"{len(optk_set)} terms; {sum(1 for k in optk_set.values() if k != K)} got a k other than the start value {K}")

    dl, avgdl, freq, df = model.dl, model.avgdl, model.freq, model.df
    print(f"\n{'term':<12} {'df':>5} {'optk_set':>10} {'compute_optimal_k':>18}")
    for word in ["the", "and", "library", "editor", "hexadecimal"]:
        k = model.compute_optimal_k(word, K, sum_log_c(word, dl, avgdl, freq, B), EPS, MAX_ITER)
        same = "same" if k == optk_set[word] else "DIFFERENT"
        print(f"{word:<12} {df[word]:5.0f} {optk_set[word]:10.6f} {k:18.6f}  {same}")

    query = tokenize("hexadecimal editor")
    scores, indices = model.get_topk([query], 5)
    print(f"\nquery {' '.join(query)!r}:")
    for score, index in zip(scores[0], indices[0]):
        print(f"  {score:8.4f}  {packages[index]['id']:<20} {packages[index]['title']}")


if __name__ == "__main__":
    main()
