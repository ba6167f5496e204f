# Type stub for the rankvane extension module.
# Generated from the built module by tools/generate_stub.sh; do not edit by hand.
from __future__ import annotations
import typing
__all__: list[str] = ['BM11', 'BM15', 'BM25', 'BM25F', 'BM25L', 'BM25Plus', 'BM25T', 'Base', 'TFIDF']
class Base:
    avgdl: float
    df: dict[str, float]
    dl: list[int]
    doc_n: int
    freq: list[dict[str, int]]
    idf: dict[str, float]
    tf: dict[str, list[float]]
    def __init__(self) -> None:
        ...
    def get_scores(self, queries: list[list[str]]) -> list[list[float]]:
        """
        Get scores for queries
        """
    def get_topk(self, queries: list[list[str]], n: int = 5) -> tuple[list[list[float]], list[list[int]]]:
        """
        Get top-k scores and indices
        """
    def get_topk_docs(self, queries: list[list[str]], docs: list[str], n: int = 5) -> list[list[str]]:
        """
        Get top-k documents
        """
    def init(self, corpus: list[list[str]]) -> None:
        """
        Initialize the corpus
        """
    def load_corpus(self, filepath: str) -> list[typing.Any]:
        """
        Save a corpus
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a model
        """
    def save_corpus(self, filepath: str, corpus: list[str]) -> None:
        """
        Save a corpus
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a model
        """
    def set_idf(self) -> None:
        """
        Calculate the IDF values
        """
    def set_model(self, corpus: list[list[str]], k: float, b: float) -> None:
        """
        Set a model
        """
    def set_tf(self, k: float, b: float) -> None:
        """
        Set term frequency values
        """
class TFIDF(Base):
    def __init__(self) -> None:
        ...
    def load_model(self, filepath: str) -> None:
        """
        Load a TF-IDF model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a TF-IDF model
        """
    def set_idf(self) -> None:
        """
        Calculate the IDF values
        """
    def set_model(self, corpus: list[list[str]]) -> None:  # type: ignore[override]
        """
        Set a TF-IDF model
        """
    def set_tf(self) -> None:  # type: ignore[override]
        """
        Set term frequency values
        """
class BM25(Base):
    b: float
    k: float
    def __init__(self) -> None:
        ...
    def load_model(self, filepath: str) -> None:
        """
        Load a BM25 model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM25 model
        """
    def set_model(self, corpus: list[list[str]], k: float = 1.5, b: float = 0.75) -> None:
        """
        Set a BM25 model
        """
    def set_tf(self, k: float, b: float) -> None:
        """
        Set term frequency values
        """
class BM11(Base):
    k: float
    def __init__(self) -> None:
        ...
    def load_model(self, filepath: str) -> None:
        """
        Load a BM11 model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM11 model
        """
    def set_model(self, corpus: list[list[str]], k: float = 1.5) -> None:  # type: ignore[override]
        """
        Set a BM11 model
        """
    def set_tf(self, k: float) -> None:  # type: ignore[override]
        """
        Set term frequency values
        """
class BM15(Base):
    k: float
    def __init__(self) -> None:
        ...
    def load_model(self, filepath: str) -> None:
        """
        Load a BM15 model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM15 model
        """
    def set_model(self, corpus: list[list[str]], k: float = 1.5) -> None:  # type: ignore[override]
        """
        Set a BM15 model
        """
    def set_tf(self, k: float) -> None:  # type: ignore[override]
        """
        Set term frequency values
        """
class BM25L(Base):
    b: float
    delta: float
    k: float
    def __init__(self) -> None:
        ...
    def load_model(self, filepath: str) -> None:
        """
        Load a BM25L model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM25L model
        """
    def set_model(self, corpus: list[list[str]], k: float = 1.5, b: float = 0.75, delta: float = 1.0) -> None:
        """
        Set a BM25L model
        """
    def set_tf(self, k: float, b: float, delta: float) -> None:  # type: ignore[override]
        """
        Set term frequency values
        """
class BM25Plus(Base):
    b: float
    delta: float
    k: float
    def __init__(self) -> None:
        ...
    def load_model(self, filepath: str) -> None:
        """
        Load a BM25Plus model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM25Plus model
        """
    def set_model(self, corpus: list[list[str]], k: float = 1.5, b: float = 0.75, delta: float = 1.0) -> None:
        """
        Set a BM25Plus model
        """
    def set_tf(self, k: float, b: float, delta: float) -> None:  # type: ignore[override]
        """
        Set term frequency values
        """
class BM25T(Base):
    b: float
    eps: float
    k: float
    max_iter: int
    optk_set: dict[str, float]
    def __init__(self) -> None:
        ...
    def compute_optimal_k(self, word: str, k: float, sum_log_c: float, eps: float, max_iter: int) -> float:
        """
        Compute the optimal k
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a BM25T model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM25T model
        """
    def set_model(self, corpus: list[list[str]], k: float = 1.5, b: float = 0.75, eps: float = 0.05, max_iter: int = 100) -> None:
        """
        Set a BM25T model
        """
    def set_tf(self, k: float, b: float, eps: float, max_iter: int) -> None:  # type: ignore[override]
        """
        Set term frequency values
        """
class BM25F(Base):
    b: list[float]
    field_avgdl: list[float]
    field_dl: list[list[int]]
    field_freq: list[list[dict[str, int]]]
    k: float
    total_df: dict[str, float]
    w: list[float]
    def __init__(self) -> None:
        ...
    def get_topk_docs(self, queries: list[list[str]], docs: list[dict[str, str]], n: int = 5) -> list[list[dict[str, str]]]:  # type: ignore[override]
        """
        Get top-k documents
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a BM25F model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM25F model
        """
    def set_idf(self) -> None:
        """
        Calculate the IDF values
        """
    def set_model(self, corpus: list[list[list[str]]], k: float = 1.5, b: list[float] = [0.75, 0.75], w: list[float] = [3.0, 1.0]) -> None:  # type: ignore[override]
        """
        Set a BM25F model
        """
    def set_tf(self, field_n: int, k: float, b: list[float], w: list[float]) -> None:  # type: ignore[override]
        """
        Set term frequency values
        """
