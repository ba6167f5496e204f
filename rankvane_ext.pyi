# Type stub for the rankvane_ext extension module.
# Generated from the built module by tools/generate_stub.sh; do not edit by hand.
"""
Companion functions for rankvane models.
"""
from __future__ import annotations
import numpy
import numpy.typing
import rankvane
import typing
__all__: list[str] = ['Analyzer', 'BM11', 'BM15', 'BM25', 'BM25F', 'BM25L', 'BM25Plus', 'BM25T', 'Base', 'TFIDF', 'analyzer_languages', 'get_num_threads', 'load_index', 'memory_usage', 'save_index', 'scores_array', 'set_num_threads', 'topk_arrays']
class Analyzer:
    """
    Turns raw text into tokens: maximal runs of letters, marks and numbers (Han, Hiragana, Katakana and Hangul as overlapping bigrams), case folded (lowercase), folded to ASCII (ascii_fold), without stop words (stopwords: True for the language's list, False for none, or an iterable of words), stemmed by Snowball (stem), and kept when min_length <= code points <= max_length. language='none' only splits and folds. snowball_version and unicode_version name what this build's analysis follows.
    """
    snowball_version: typing.ClassVar[str] = '2.0.0'
    unicode_version: typing.ClassVar[str] = '14.0.0'
    def __eq__(self, arg0: typing.Any) -> typing.Any:
        ...
    def __getstate__(self) -> dict[str, typing.Any]:
        ...
    def __hash__(self) -> int:
        ...
    def __init__(self, language: str = 'english', *, stopwords: typing.Any = True, stem: bool = True, lowercase: bool = True, ascii_fold: bool = False, min_length: int = 1, max_length: int = 40) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: dict[str, typing.Any]) -> None:
        ...
    def settings(self) -> dict[str, typing.Any]:
        """
        The constructor's keywords and values; stopwords as a bool or a sorted list.
        """
    def tokenize(self, texts: list[str]) -> list[list[str]]:
        """
        The tokens of each text, as a list of token lists. Runs without the interpreter lock, over the threads of set_num_threads.
        """
class Base(rankvane.Base):
    """
    rankvane.Base with a choice of what a weight reads: with counts=False (the default) a term's presence, exactly as rankvane.Base; with counts=True its number of occurrences in the document (in the field, for BM25F). idf and df are unchanged. set_tf re-weights as the model was constructed; a saved counts model holds the key 'counts': True.
    """
    def __init__(self, *, counts: bool = False) -> None:
        ...
    def load_model(self, filepath: str) -> None:
        """
        Load a model file; the options follow the file: counts with the key 'counts': True, presence without it; the analyzer of the key 'analyzer', none without it.
        """
    @property
    def counts(self) -> bool:
        """
        True when weights read a term's count in the document, False for its presence.
        """
class TFIDF(rankvane.TFIDF):
    """
    rankvane.TFIDF with a choice of what a weight reads: with counts=False (the default) a term's presence, exactly as rankvane.TFIDF; with counts=True its number of occurrences in the document (in the field, for BM25F). idf and df are unchanged. set_tf re-weights as the model was constructed; a saved counts model holds the key 'counts': True. With analyzer=Analyzer(...), fits and queries take raw texts, which the analyzer turns into the tokens the model holds; a saved model holds its settings under the key 'analyzer'.
    """
    def __init__(self, *, counts: bool = False, analyzer: Analyzer | None = None) -> None:
        ...
    def add_documents(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> range:
        """
        Append documents (token lists, or with an analyzer texts; for BM25F one list per field) and return their indices as a range. The model then equals a fresh fit of its class, parameters and options on all its documents: every statistic, idf and weight is recomputed from the counts a fit keeps (BM25T's per-term k included). A model without those counts (tables written by hand, a file without them) raises ValueError.
        """
    def delete_documents(self: rankvane.Base, indices: typing.Iterable[int]) -> None:
        """
        Remove the documents at these indices (ints in range(N), any order); later documents shift down, as in a list. An index out of range raises IndexError, a repeated one ValueError, a non-integer TypeError, before anything changes. The model then equals a fresh fit on the remaining documents.
        """
    def get_scores(self: rankvane.Base, queries: list[list[str]] | list[str]) -> list[list[float]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query).
        """
    def get_topk(self: rankvane.Base, queries: list[list[str]] | list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> tuple[list[list[float]], list[list[int]]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def get_topk_docs(self: rankvane.Base, queries: list[list[str]] | list[str], docs: list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> list[list[str]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def init(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> None:
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a model file; the options follow the file: counts with the key 'counts': True, presence without it; the analyzer of the key 'analyzer', none without it.
        """
    def set_model(self: rankvane.TFIDF, corpus: list[list[str]] | list[str]) -> None:  # type: ignore[override]
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    @property
    def analyzer(self) -> typing.Any:
        """
        The Analyzer that turns this model's texts into tokens, or None: it takes tokens.
        """
    @property
    def counts(self) -> bool:
        """
        True when weights read a term's count in the document, False for its presence.
        """
class BM25(rankvane.BM25):
    """
    rankvane.BM25 with a choice of what a weight reads: with counts=False (the default) a term's presence, exactly as rankvane.BM25; with counts=True its number of occurrences in the document (in the field, for BM25F). idf and df are unchanged. set_tf re-weights as the model was constructed; a saved counts model holds the key 'counts': True. With analyzer=Analyzer(...), fits and queries take raw texts, which the analyzer turns into the tokens the model holds; a saved model holds its settings under the key 'analyzer'.
    """
    def __init__(self, *, counts: bool = False, analyzer: Analyzer | None = None) -> None:
        ...
    def add_documents(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> range:
        """
        Append documents (token lists, or with an analyzer texts; for BM25F one list per field) and return their indices as a range. The model then equals a fresh fit of its class, parameters and options on all its documents: every statistic, idf and weight is recomputed from the counts a fit keeps (BM25T's per-term k included). A model without those counts (tables written by hand, a file without them) raises ValueError.
        """
    def delete_documents(self: rankvane.Base, indices: typing.Iterable[int]) -> None:
        """
        Remove the documents at these indices (ints in range(N), any order); later documents shift down, as in a list. An index out of range raises IndexError, a repeated one ValueError, a non-integer TypeError, before anything changes. The model then equals a fresh fit on the remaining documents.
        """
    def get_scores(self: rankvane.Base, queries: list[list[str]] | list[str]) -> list[list[float]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query).
        """
    def get_topk(self: rankvane.Base, queries: list[list[str]] | list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> tuple[list[list[float]], list[list[int]]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def get_topk_docs(self: rankvane.Base, queries: list[list[str]] | list[str], docs: list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> list[list[str]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def init(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> None:
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a model file; the options follow the file: counts with the key 'counts': True, presence without it; the analyzer of the key 'analyzer', none without it.
        """
    def set_model(self: rankvane.BM25, corpus: list[list[str]] | list[str], k: float = 1.5, b: float = 0.75) -> None:
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    @property
    def analyzer(self) -> typing.Any:
        """
        The Analyzer that turns this model's texts into tokens, or None: it takes tokens.
        """
    @property
    def counts(self) -> bool:
        """
        True when weights read a term's count in the document, False for its presence.
        """
class BM11(rankvane.BM11):
    """
    rankvane.BM11 with a choice of what a weight reads: with counts=False (the default) a term's presence, exactly as rankvane.BM11; with counts=True its number of occurrences in the document (in the field, for BM25F). idf and df are unchanged. set_tf re-weights as the model was constructed; a saved counts model holds the key 'counts': True. With analyzer=Analyzer(...), fits and queries take raw texts, which the analyzer turns into the tokens the model holds; a saved model holds its settings under the key 'analyzer'.
    """
    def __init__(self, *, counts: bool = False, analyzer: Analyzer | None = None) -> None:
        ...
    def add_documents(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> range:
        """
        Append documents (token lists, or with an analyzer texts; for BM25F one list per field) and return their indices as a range. The model then equals a fresh fit of its class, parameters and options on all its documents: every statistic, idf and weight is recomputed from the counts a fit keeps (BM25T's per-term k included). A model without those counts (tables written by hand, a file without them) raises ValueError.
        """
    def delete_documents(self: rankvane.Base, indices: typing.Iterable[int]) -> None:
        """
        Remove the documents at these indices (ints in range(N), any order); later documents shift down, as in a list. An index out of range raises IndexError, a repeated one ValueError, a non-integer TypeError, before anything changes. The model then equals a fresh fit on the remaining documents.
        """
    def get_scores(self: rankvane.Base, queries: list[list[str]] | list[str]) -> list[list[float]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query).
        """
    def get_topk(self: rankvane.Base, queries: list[list[str]] | list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> tuple[list[list[float]], list[list[int]]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def get_topk_docs(self: rankvane.Base, queries: list[list[str]] | list[str], docs: list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> list[list[str]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def init(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> None:
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a model file; the options follow the file: counts with the key 'counts': True, presence without it; the analyzer of the key 'analyzer', none without it.
        """
    def set_model(self: rankvane.BM11, corpus: list[list[str]] | list[str], k: float = 1.5) -> None:  # type: ignore[override]
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    @property
    def analyzer(self) -> typing.Any:
        """
        The Analyzer that turns this model's texts into tokens, or None: it takes tokens.
        """
    @property
    def counts(self) -> bool:
        """
        True when weights read a term's count in the document, False for its presence.
        """
class BM15(rankvane.BM15):
    """
    rankvane.BM15 with a choice of what a weight reads: with counts=False (the default) a term's presence, exactly as rankvane.BM15; with counts=True its number of occurrences in the document (in the field, for BM25F). idf and df are unchanged. set_tf re-weights as the model was constructed; a saved counts model holds the key 'counts': True. With analyzer=Analyzer(...), fits and queries take raw texts, which the analyzer turns into the tokens the model holds; a saved model holds its settings under the key 'analyzer'.
    """
    def __init__(self, *, counts: bool = False, analyzer: Analyzer | None = None) -> None:
        ...
    def add_documents(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> range:
        """
        Append documents (token lists, or with an analyzer texts; for BM25F one list per field) and return their indices as a range. The model then equals a fresh fit of its class, parameters and options on all its documents: every statistic, idf and weight is recomputed from the counts a fit keeps (BM25T's per-term k included). A model without those counts (tables written by hand, a file without them) raises ValueError.
        """
    def delete_documents(self: rankvane.Base, indices: typing.Iterable[int]) -> None:
        """
        Remove the documents at these indices (ints in range(N), any order); later documents shift down, as in a list. An index out of range raises IndexError, a repeated one ValueError, a non-integer TypeError, before anything changes. The model then equals a fresh fit on the remaining documents.
        """
    def get_scores(self: rankvane.Base, queries: list[list[str]] | list[str]) -> list[list[float]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query).
        """
    def get_topk(self: rankvane.Base, queries: list[list[str]] | list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> tuple[list[list[float]], list[list[int]]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def get_topk_docs(self: rankvane.Base, queries: list[list[str]] | list[str], docs: list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> list[list[str]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def init(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> None:
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a model file; the options follow the file: counts with the key 'counts': True, presence without it; the analyzer of the key 'analyzer', none without it.
        """
    def set_model(self: rankvane.BM15, corpus: list[list[str]] | list[str], k: float = 1.5) -> None:  # type: ignore[override]
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    @property
    def analyzer(self) -> typing.Any:
        """
        The Analyzer that turns this model's texts into tokens, or None: it takes tokens.
        """
    @property
    def counts(self) -> bool:
        """
        True when weights read a term's count in the document, False for its presence.
        """
class BM25L(rankvane.BM25L):
    """
    rankvane.BM25L with a choice of what a weight reads: with counts=False (the default) a term's presence, exactly as rankvane.BM25L; with counts=True its number of occurrences in the document (in the field, for BM25F). idf and df are unchanged. set_tf re-weights as the model was constructed; a saved counts model holds the key 'counts': True. With analyzer=Analyzer(...), fits and queries take raw texts, which the analyzer turns into the tokens the model holds; a saved model holds its settings under the key 'analyzer'.
    """
    def __init__(self, *, counts: bool = False, analyzer: Analyzer | None = None) -> None:
        ...
    def add_documents(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> range:
        """
        Append documents (token lists, or with an analyzer texts; for BM25F one list per field) and return their indices as a range. The model then equals a fresh fit of its class, parameters and options on all its documents: every statistic, idf and weight is recomputed from the counts a fit keeps (BM25T's per-term k included). A model without those counts (tables written by hand, a file without them) raises ValueError.
        """
    def delete_documents(self: rankvane.Base, indices: typing.Iterable[int]) -> None:
        """
        Remove the documents at these indices (ints in range(N), any order); later documents shift down, as in a list. An index out of range raises IndexError, a repeated one ValueError, a non-integer TypeError, before anything changes. The model then equals a fresh fit on the remaining documents.
        """
    def get_scores(self: rankvane.Base, queries: list[list[str]] | list[str]) -> list[list[float]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query).
        """
    def get_topk(self: rankvane.Base, queries: list[list[str]] | list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> tuple[list[list[float]], list[list[int]]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def get_topk_docs(self: rankvane.Base, queries: list[list[str]] | list[str], docs: list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> list[list[str]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def init(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> None:
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a model file; the options follow the file: counts with the key 'counts': True, presence without it; the analyzer of the key 'analyzer', none without it.
        """
    def set_model(self: rankvane.BM25L, corpus: list[list[str]] | list[str], k: float = 1.5, b: float = 0.75, delta: float = 1.0) -> None:
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    @property
    def analyzer(self) -> typing.Any:
        """
        The Analyzer that turns this model's texts into tokens, or None: it takes tokens.
        """
    @property
    def counts(self) -> bool:
        """
        True when weights read a term's count in the document, False for its presence.
        """
class BM25Plus(rankvane.BM25Plus):
    """
    rankvane.BM25Plus with a choice of what a weight reads: with counts=False (the default) a term's presence, exactly as rankvane.BM25Plus; with counts=True its number of occurrences in the document (in the field, for BM25F). idf and df are unchanged. set_tf re-weights as the model was constructed; a saved counts model holds the key 'counts': True. With analyzer=Analyzer(...), fits and queries take raw texts, which the analyzer turns into the tokens the model holds; a saved model holds its settings under the key 'analyzer'.
    """
    def __init__(self, *, counts: bool = False, analyzer: Analyzer | None = None) -> None:
        ...
    def add_documents(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> range:
        """
        Append documents (token lists, or with an analyzer texts; for BM25F one list per field) and return their indices as a range. The model then equals a fresh fit of its class, parameters and options on all its documents: every statistic, idf and weight is recomputed from the counts a fit keeps (BM25T's per-term k included). A model without those counts (tables written by hand, a file without them) raises ValueError.
        """
    def delete_documents(self: rankvane.Base, indices: typing.Iterable[int]) -> None:
        """
        Remove the documents at these indices (ints in range(N), any order); later documents shift down, as in a list. An index out of range raises IndexError, a repeated one ValueError, a non-integer TypeError, before anything changes. The model then equals a fresh fit on the remaining documents.
        """
    def get_scores(self: rankvane.Base, queries: list[list[str]] | list[str]) -> list[list[float]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query).
        """
    def get_topk(self: rankvane.Base, queries: list[list[str]] | list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> tuple[list[list[float]], list[list[int]]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def get_topk_docs(self: rankvane.Base, queries: list[list[str]] | list[str], docs: list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> list[list[str]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def init(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> None:
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a model file; the options follow the file: counts with the key 'counts': True, presence without it; the analyzer of the key 'analyzer', none without it.
        """
    def set_model(self: rankvane.BM25Plus, corpus: list[list[str]] | list[str], k: float = 1.5, b: float = 0.75, delta: float = 1.0) -> None:
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    @property
    def analyzer(self) -> typing.Any:
        """
        The Analyzer that turns this model's texts into tokens, or None: it takes tokens.
        """
    @property
    def counts(self) -> bool:
        """
        True when weights read a term's count in the document, False for its presence.
        """
class BM25T(rankvane.BM25T):
    """
    rankvane.BM25T with a choice of what a weight reads: with counts=False (the default) a term's presence, exactly as rankvane.BM25T; with counts=True its number of occurrences in the document (in the field, for BM25F). idf and df are unchanged. set_tf re-weights as the model was constructed; a saved counts model holds the key 'counts': True. With analyzer=Analyzer(...), fits and queries take raw texts, which the analyzer turns into the tokens the model holds; a saved model holds its settings under the key 'analyzer'.
    """
    def __init__(self, *, counts: bool = False, analyzer: Analyzer | None = None) -> None:
        ...
    def add_documents(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> range:
        """
        Append documents (token lists, or with an analyzer texts; for BM25F one list per field) and return their indices as a range. The model then equals a fresh fit of its class, parameters and options on all its documents: every statistic, idf and weight is recomputed from the counts a fit keeps (BM25T's per-term k included). A model without those counts (tables written by hand, a file without them) raises ValueError.
        """
    def delete_documents(self: rankvane.Base, indices: typing.Iterable[int]) -> None:
        """
        Remove the documents at these indices (ints in range(N), any order); later documents shift down, as in a list. An index out of range raises IndexError, a repeated one ValueError, a non-integer TypeError, before anything changes. The model then equals a fresh fit on the remaining documents.
        """
    def get_scores(self: rankvane.Base, queries: list[list[str]] | list[str]) -> list[list[float]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query).
        """
    def get_topk(self: rankvane.Base, queries: list[list[str]] | list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> tuple[list[list[float]], list[list[int]]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def get_topk_docs(self: rankvane.Base, queries: list[list[str]] | list[str], docs: list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> list[list[str]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def init(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> None:
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a model file; the options follow the file: counts with the key 'counts': True, presence without it; the analyzer of the key 'analyzer', none without it.
        """
    def set_model(self: rankvane.BM25T, corpus: list[list[str]] | list[str], k: float = 1.5, b: float = 0.75, eps: float = 0.05, max_iter: int = 100) -> None:
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    @property
    def analyzer(self) -> typing.Any:
        """
        The Analyzer that turns this model's texts into tokens, or None: it takes tokens.
        """
    @property
    def counts(self) -> bool:
        """
        True when weights read a term's count in the document, False for its presence.
        """
class BM25F(rankvane.BM25F):
    """
    rankvane.BM25F with a choice of what a weight reads: with counts=False (the default) a term's presence, exactly as rankvane.BM25F; with counts=True its number of occurrences in the document (in the field, for BM25F). idf and df are unchanged. set_tf re-weights as the model was constructed; a saved counts model holds the key 'counts': True. With analyzer=Analyzer(...), fits and queries take raw texts, which the analyzer turns into the tokens the model holds; a saved model holds its settings under the key 'analyzer'.
    """
    def __init__(self, *, counts: bool = False, analyzer: Analyzer | None = None) -> None:
        ...
    def add_documents(self: rankvane.BM25F, corpus: list[list[list[str]]] | list[list[str]]) -> range:
        """
        Append documents (token lists, or with an analyzer texts; for BM25F one list per field) and return their indices as a range. The model then equals a fresh fit of its class, parameters and options on all its documents: every statistic, idf and weight is recomputed from the counts a fit keeps (BM25T's per-term k included). A model without those counts (tables written by hand, a file without them) raises ValueError.
        """
    def delete_documents(self: rankvane.Base, indices: typing.Iterable[int]) -> None:
        """
        Remove the documents at these indices (ints in range(N), any order); later documents shift down, as in a list. An index out of range raises IndexError, a repeated one ValueError, a non-integer TypeError, before anything changes. The model then equals a fresh fit on the remaining documents.
        """
    def get_scores(self: rankvane.Base, queries: list[list[str]] | list[str]) -> list[list[float]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query).
        """
    def get_topk(self: rankvane.Base, queries: list[list[str]] | list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> tuple[list[list[float]], list[list[int]]]:
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def get_topk_docs(self: rankvane.BM25F, queries: list[list[str]] | list[str], docs: list[dict[str, str]], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> list[list[dict[str, str]]]:  # type: ignore[override]
        """
        As rankvane's: token lists, or with an analyzer texts (one str per query). allow: None, or a boolean mask (anything numpy.asarray makes boolean) of shape (N,) for every query or (len(queries), N), one row per query: only allowed documents are returned, in the order of the full sort, fewer than n when fewer are allowed. Another dtype or shape raises ValueError.
        """
    def init(self: rankvane.Base, corpus: list[list[str]] | list[str]) -> None:
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a model file; the options follow the file: counts with the key 'counts': True, presence without it; the analyzer of the key 'analyzer', none without it.
        """
    def set_model(self: rankvane.BM25F, corpus: list[list[list[str]]] | list[list[str]], k: float = 1.5, b: list[float] = [0.75, 0.75], w: list[float] = [3.0, 1.0]) -> None:  # type: ignore[override]
        """
        Fit the model: token lists, or with an analyzer texts (one str per document; for BM25F one list of texts per field).
        """
    @property
    def analyzer(self) -> typing.Any:
        """
        The Analyzer that turns this model's texts into tokens, or None: it takes tokens.
        """
    @property
    def counts(self) -> bool:
        """
        True when weights read a term's count in the document, False for its presence.
        """
def _continue_log_sums(model: rankvane.Base, avgdl: float, terms: list[str], sums: list[float]) -> list[float]:
    """
    BM25T's ordered pass over a sharded corpus: each term's running sum_log_c (parallel to terms), continued over the shard's documents in order, with the corpus's avgdl. For rankvane_dask.
    """
def _shard_counts(model: rankvane.Base) -> tuple[int, list[int], list[str], list[list[float]]]:
    """
    A shard's own counts, for gathering the statistics of a sharded corpus: (doc_n, length_sums, terms, df), with per field (one but for BM25F) the integer sum of the document lengths and each term's document frequency (0.0 where the field lacks it), terms in the shard's vocabulary order. For rankvane_dask.
    """
def _weigh_shard(model: rankvane.Base, doc_n: int, avgdl: list[float], terms: list[str], df: list[list[float]], log_sums: list[float] = []) -> None:
    """
    Weigh a fitted shard from the statistics of the whole corpus (N, avgdl per field, terms, df per field parallel to terms; BM25T: each term's final sum_log_c), with the shard's own parameters: its weights, idf and statistics become those of one model fitted on the whole corpus. For rankvane_dask.
    """
def analyzer_languages() -> list[str]:
    """
    The languages an Analyzer takes: 'none' and Snowball's stemmers, sorted.
    """
def get_num_threads() -> int:
    """
    The threads batch calls and fits use, the caller's included.
    """
def load_index(filepath: str, mmap: bool = False) -> rankvane.Base | rankvane.TFIDF | rankvane.BM25 | rankvane.BM11 | rankvane.BM15 | rankvane.BM25L | rankvane.BM25Plus | rankvane.BM25T | rankvane.BM25F:
    """
    A new model of the class stored in the index file, equal in every attribute, score and saved model file to the model that was saved. Every array is checked first: a damaged or hostile file raises ValueError, as does a file of a newer format version. With mmap=True the large arrays (postings, weights, rank index) are views of a read-only mapping of the file, shared between processes that map it; the structure is checked, the checksum is not. Changes to the model never write into the mapping.
    """
def memory_usage(model: rankvane.Base) -> int:
    """
    The bytes a model's tables and indexes hold, counted from its containers.
    """
def save_index(model: rankvane.Base, filepath: str) -> None:
    """
    Write a model of any of the nine classes to an index file: its parameters, statistics and tables as named arrays in the safetensors layout, held as sparsely as the model holds them. The file is written beside filepath under a temporary name, then renamed over it.
    """
def scores_array(model: rankvane.Base, queries: list[list[str]] | list[str]) -> numpy.typing.NDArray[numpy.float64]:
    """
    get_scores as a float64 numpy array of shape (len(queries), N), with the values of get_scores.
    """
def set_num_threads(n: int) -> None:
    """
    Set the threads that batch calls (get_scores, get_topk, get_topk_docs) and fits spread their work over: 0 for every core this process may use, n from 1 to 1024 for n threads, the caller's included; anything else raises ValueError. The default is 1: everything runs on the calling thread. A batch starts no more threads than it has chunks of work, and threads the system refuses are done without. Results are the same for every setting.
    """
def topk_arrays(model: rankvane.Base, queries: list[list[str]] | list[str], n: int = 5, allow: numpy.typing.ArrayLike | None = None) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]:
    """
    get_topk as numpy arrays: (scores, indices), float64 and int64, each of shape (len(queries), n), with the values, order and errors of get_topk. allow: None, or a boolean mask of shape (N,) or (len(queries), N) as the ext classes' get_topk takes; rows with fewer allowed documents than n end in score NaN and index -1.
    """
