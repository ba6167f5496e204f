"""A small corpus with metadata, queries, and the model orders the
retrievers' results must follow; shared by the LangChain and LlamaIndex tests."""

import rankvane_ext

TEXTS = [
    "A fast text editor for programmers",
    "An audio editor and recorder",
    "A library for parsing texts",
    "Text editing widgets for the terminal",
    "Fast audio codecs",
    "",
    "Editor editor editor",
    "A terminal emulator with tabs",
]
METADATAS = [
    {"kind": "app", "lang": "c"},
    {"kind": "app", "lang": "c++"},
    {"kind": "lib", "lang": "python"},
    {"kind": "lib", "lang": "c"},
    {"kind": "lib"},
    {"kind": "app", "lang": "python"},
    {"kind": "doc", "lang": None},
    {"kind": "app", "lang": "rust"},
]
IDS = [f"doc-{i}" for i in range(len(TEXTS))]
QUERIES = ["text editors", "Audio", "fast terminal", "nothing matches this", "", "editor editor"]


def lowercase_split(text):
    """A callable analyzer, as LangChain's preprocess_func."""
    return text.lower().split()


# (model, counts, model_params, analyzer): the classes, both weightings, and
# the three kinds of analyzer.
MODEL_CASES = [
    ("BM25", True, None, "english"),
    ("BM25", False, {"k": 1.2, "b": 0.4}, rankvane_ext.Analyzer("english", stem=False)),
    ("TFIDF", True, None, "none"),
    ("BM11", False, {"k": 2.0}, "english"),
    ("BM15", True, None, "english"),
    ("BM25L", True, {"delta": 0.5}, "english"),
    ("BM25Plus", False, None, "english"),
    ("BM25T", True, None, lowercase_split),
]


def fitted(texts, model="BM25", counts=True, model_params=None, analyzer="english"):
    """The rankvane_ext model a retriever of these options should hold, and
    what its queries take (texts, or a callable's tokens)."""
    if isinstance(analyzer, str):
        analyzer = rankvane_ext.Analyzer(analyzer)
    native = isinstance(analyzer, rankvane_ext.Analyzer)
    m = getattr(rankvane_ext, model)(counts=counts, analyzer=analyzer if native else None)
    m.set_model(texts if native else [analyzer(t) for t in texts], **(model_params or {}))
    return m, (lambda q: q) if native else analyzer


def full_order(texts, query, **options):
    """Every document's (position, score) in the model's own top-n order."""
    m, to_input = fitted(texts, **options)
    scores, indices = m.get_topk([to_input(query)], len(texts))
    return list(zip(indices[0], scores[0]))


def expected_top(texts, query, k, allowed=None, **options):
    """The first k of the full order, of the allowed positions only."""
    order = [(p, s) for p, s in full_order(texts, query, **options)
             if allowed is None or p in allowed]
    return order[:k]
