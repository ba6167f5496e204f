"""Search the shipped Debian package descriptions with BM25, from raw text:
the English analyzer splits, lower-cases, drops stop words and stems both the
descriptions and the query.

    python examples/search.py "text editor for programmers"
    python examples/search.py -n 5 audio editor
"""

from __future__ import annotations

import argparse
from typing import List

from rankvane_ext import BM25, Analyzer

from debian_data import load_packages

DEFAULT_QUERY = "text editor"


def main(argv: List[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Rank Debian package descriptions against a query with BM25.")
    parser.add_argument("query", nargs="*", help=f'words to search for (default: "{DEFAULT_QUERY}")')
    parser.add_argument("-n", type=int, default=10, help="number of results, at least 1 (default: 10)")
    args = parser.parse_args(argv)
    if args.n < 1:
        parser.error(f"-n must be at least 1, not {args.n}")
    query = " ".join(args.query) or DEFAULT_QUERY

    packages = load_packages()
    # The summary line says what a package is for, so it is indexed with the description.
    texts = [p["title"] + "\n" + p["text"] for p in packages]
    ids = [p["id"] for p in packages]

    analyzer = Analyzer("english")
    model = BM25(analyzer=analyzer)
    model.set_model(texts, k=1.5, b=0.75)

    queries = [query]
    n = min(args.n, len(packages))
    scores, indices = model.get_topk(queries, n)
    # get_topk_docs hands back the caller's own strings (here the package names) in the same order.
    names = model.get_topk_docs(queries, ids, n)

    print(f'{len(packages)} packages, query "{query}" -> tokens {analyzer.tokenize(queries)[0]}')
    if not scores[0][0] > 0.0:
        print("no package description contains a query word")
        return
    print(f"{'package':<28} {'score':>7}  title")
    for name, score, index in zip(names[0], scores[0], indices[0]):
        if score <= 0.0:
            break
        print(f"{name:<28} {score:7.3f}  {packages[index]['title']}")


if __name__ == "__main__":
    main()
