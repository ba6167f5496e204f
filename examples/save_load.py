"""Save a fitted model and its document texts, load both into a fresh object.

A model file is a plain pickled dict that any Python program can read with
pickle.load; loading needs no corpus. The texts go into a corpus file beside it.

The file holds the weight table in full, one float per term and document, so
its size grows with vocabulary x documents: this example saves a model of the
first 300 packages (a few MB) rather than of all 3,000 (hundreds of MB).
"""

from __future__ import annotations

import os
import pickle
import tempfile

import rankvane

from debian_data import load_packages, tokenize


def main() -> None:
    packages = load_packages()[:300]
    corpus = [tokenize(p["title"] + "\n" + p["text"]) for p in packages]
    lines = [f"{p['id']}: {p['title']}" for p in packages]

    model = rankvane.BM25()
    model.set_model(corpus, k=1.2, b=0.75)
    queries = [tokenize("text editor"), tokenize("font"), tokenize("audio converter")]

    with tempfile.TemporaryDirectory() as directory:
        model_path = os.path.join(directory, "bm25.model")
        corpus_path = os.path.join(directory, "corpus.pkl")
        model.save_model(model_path)
        model.save_corpus(corpus_path, lines)
        print(f"model file:  {os.path.getsize(model_path):>9,} bytes")
        print(f"corpus file: {os.path.getsize(corpus_path):>9,} bytes")

        with open(model_path, "rb") as f:
            stored = pickle.load(f)
        print(f"model file keys: {list(stored)}")

        loaded = rankvane.BM25()
        loaded.load_model(model_path)
        loaded_lines = loaded.load_corpus(corpus_path)

    same_scores = loaded.get_scores(queries) == model.get_scores(queries)
    same_params = (loaded.k, loaded.b, loaded.doc_n, loaded.avgdl) == (model.k, model.b, model.doc_n, model.avgdl)
    print(f"loaded: k={loaded.k}, b={loaded.b}, doc_n={loaded.doc_n}, avgdl={loaded.avgdl:.3f}")
    print(f"identical parameters: {same_params}; identical scores for every document: {same_scores}")
    print(f"identical corpus: {loaded_lines == lines}")
    if not (same_scores and same_params and loaded_lines == lines):
        raise SystemExit("the loaded model differs from the saved one")

    print("\ntop 3 for 'text editor' from the loaded model and texts:")
    for line in loaded.get_topk_docs(queries[:1], loaded_lines, 3)[0]:
        print(f"  {line}")


if __name__ == "__main__":
    main()
