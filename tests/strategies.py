"""Hypothesis strategies shared by the property tests."""

import math

from hypothesis import strategies as st

# Few distinct tokens so that documents share terms; the empty string, a
# space, a NUL, case variants and multi-byte UTF-8 are all ordinary terms.
TOKENS = ["a", "b", "c", "d", "", "A", "é", "e\u0301", "日本", "a b", "\x00", "a\x00b", "ß"]
UNKNOWN = ["zz", "ε"]

tokens = st.sampled_from(TOKENS)
query_tokens = st.sampled_from(TOKENS + UNKNOWN)

documents = st.lists(tokens, max_size=6)
# Mostly small corpora; some above 16 documents, where ties are no longer
# ordered by an insertion sort for free.
corpora = st.one_of(
    st.lists(documents, max_size=6),
    st.lists(documents, min_size=17, max_size=24),
)
queries = st.lists(st.lists(query_tokens, max_size=4), max_size=3)

SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, math.inf, -math.inf, math.nan,
                  1e308, -1e308, 5e-324, 1e-300]

# Model parameters: the usual values, the degenerate ones and some random ones.
parameters = st.one_of(
    st.sampled_from([0.0, 1.0, -1.0, 0.5, 0.75, 1.5, 2.0, -0.5, 1e-9, 3.0]),
    st.floats(min_value=-4.0, max_value=4.0, allow_nan=False),
)
# Rarely, values no caller should pass; IEEE results must pass through.
wild_parameters = st.one_of(parameters, st.sampled_from([math.inf, -math.inf, math.nan, 1e300]))

any_float = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats())


def column(length, fill=None):
    """A weight list of the given length, mostly one repeated value."""
    fills = st.sampled_from(SPECIAL_FLOATS) if fill is None else st.just(fill)
    return st.tuples(
        fills,
        st.lists(st.tuples(st.integers(0, max(length - 1, 0)), any_float), max_size=4),
    ).map(lambda pair: _fill_column(length, *pair))


def _fill_column(length, fill, exceptions):
    values = [fill] * length
    for index, value in exceptions:
        if index < length:
            values[index] = value
    return values


@st.composite
def weight_tables(draw, doc_n=None):
    """doc_n, a tf table (lists of at least doc_n entries) and an idf table."""
    if doc_n is None:
        doc_n = draw(st.one_of(st.integers(0, 6), st.integers(17, 22)))
    terms = draw(st.lists(query_tokens, unique=True, max_size=6))
    tf = {}
    for term in terms:
        length = doc_n + draw(st.sampled_from([0, 0, 0, 1, 3]))
        tf[term] = draw(column(length))
    idf_terms = draw(st.lists(query_tokens, unique=True, max_size=8))
    idf = {term: draw(any_float) for term in idf_terms}
    return doc_n, tf, idf


def field_corpora(max_fields=4):
    """A multi-field corpus: every field holds the same number of documents."""
    return st.integers(0, 8).flatmap(
        lambda n_docs: st.lists(st.lists(documents, min_size=n_docs, max_size=n_docs),
                                max_size=max_fields))


@st.composite
def assigned_statistics(draw):
    """Statistics that no corpus produces: counts of 0, df terms missing from
    freq, freq terms missing from df, any avgdl, lists longer than doc_n."""
    doc_n = draw(st.integers(0, 7))
    extra = draw(st.sampled_from([0, 0, 2]))
    dl = draw(st.lists(st.integers(0, 9), min_size=doc_n + extra, max_size=doc_n + extra))
    freq = draw(st.lists(st.dictionaries(query_tokens, st.integers(0, 3), max_size=4),
                         min_size=doc_n + extra, max_size=doc_n + extra))
    df = draw(st.dictionaries(query_tokens, any_float, max_size=6))
    avgdl = draw(st.one_of(st.sampled_from([0.0, 2.0, 3.5, math.nan, math.inf, -1.0]),
                           st.floats(0.1, 10)))
    return dict(doc_n=doc_n, dl=dl, freq=freq, df=df, avgdl=avgdl)
