"""BM25F: rank documents made of several fields and get the caller's records back.

The corpus is given field by field: here field 0 holds the tokenised package
summaries (titles) and field 1 the long descriptions, both in the same package
order. Each field has its own length normalisation b[i] and weight w[i]; a
word in the title counts three times as much as a word in the description.
"""

from __future__ import annotations

from typing import Dict, List

import rankvane

from debian_data import load_packages, tokenize


def main() -> None:
    packages = load_packages()
    titles = [tokenize(p["title"]) for p in packages]
    texts = [tokenize(p["text"]) for p in packages]

    model = rankvane.BM25F()
    model.set_model([titles, texts], k=1.5, b=[0.75, 0.75], w=[3.0, 1.0])
    print(f"BM25F fitted on {model.doc_n} packages, 2 fields: k={model.k}, b={model.b}, w={model.w}")
    print(f"average field lengths: title {model.field_avgdl[0]:.1f}, text {model.field_avgdl[1]:.1f} tokens")

    # The records are the caller's own dicts of str to str; they come back whole.
    records: List[Dict[str, str]] = [{"id": p["id"], "title": p["title"]} for p in packages]
    queries = [tokenize("text editor"), tokenize("partition editor"), tokenize("puzzle game")]
    results = model.get_topk_docs(queries, records, 5)
    scores, _ = model.get_topk(queries, 5)
    for query, found, query_scores in zip(queries, results, scores):
        print(f"\nquery {' '.join(query)!r}:")
        for record, score in zip(found, query_scores):
            print(f"  {score:.4f}  {record['id']:<24} {record['title']}")


if __name__ == "__main__":
    main()
