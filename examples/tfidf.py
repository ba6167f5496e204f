"""TF-IDF: the simplest model, with no parameters.

Each weight is the term's presence in the document divided by the document's
length, and the inverse document frequency is ln(N) - ln(1 + df).
"""

from __future__ import annotations

import rankvane

from debian_data import load_packages, tokenize


def main() -> None:
    packages = load_packages()
    corpus = [tokenize(p["title"] + "\n" + p["text"]) for p in packages]

    model = rankvane.TFIDF()
    model.set_model(corpus)
    print(f"TFIDF fitted on {model.doc_n} packages, {len(model.df)} distinct words")

    # Common words get a small or even negative idf: a word found in N - 1
    # documents weighs exactly 0, one found in all N weighs ln(N) - ln(N + 1).
    idf, df = model.idf, model.df  # each attribute read copies the table: read once
    for word in ["the", "library", "editor", "audio", "hexadecimal"]:
        print(f"  idf[{word!r}] = {idf[word]:.4f}  (in {df[word]:.0f} documents)")

    # Presence divided by length favours short descriptions: a one-line
    # description that mentions a query word outranks a thorough one.
    queries = [tokenize("audio editor"), tokenize("hexadecimal editor")]
    scores, indices = model.get_topk(queries, 5)
    for query, query_scores, query_indices in zip(queries, scores, indices):
        print(f"\nquery {' '.join(query)!r}:")
        for score, index in zip(query_scores, query_indices):
            print(f"  {score:.4f}  {packages[index]['id']:<24} {packages[index]['title']}")


if __name__ == "__main__":
    main()
