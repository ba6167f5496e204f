"""A naive dense evaluation of every model, used as the oracle for the C++ core.

Everything here is written for clarity, not speed: every weight table is a
full list per term, every loop runs over all documents, and every formula is
evaluated in the same order of operations as the module must use, in plain
Python floats (IEEE doubles). Python raises where IEEE arithmetic gives an
infinity or a NaN, so logarithms and divisions go through ``ln`` and ``div``.
"""

import math
import struct


# --- IEEE helpers -----------------------------------------------------------

def ln(x):
    """Natural logarithm with the IEEE results that math.log refuses."""
    x = float(x)
    if math.isnan(x) or x < 0.0:
        return math.nan
    if x == 0.0:
        return -math.inf
    if math.isinf(x):
        return math.inf
    return math.log(x)


def div(a, b):
    """a / b with IEEE semantics (signed zeros, infinities, NaN)."""
    a = float(a)
    b = float(b)
    if b == 0.0:
        if a == 0.0 or math.isnan(a):
            return math.nan
        negative = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
        return -math.inf if negative else math.inf
    return a / b


def bits(x):
    return struct.pack("<d", x)


def same_float(a, b):
    """Bit equality, except that any NaN equals any NaN (payloads are free)."""
    if not isinstance(a, float) or not isinstance(b, float):
        return False
    if math.isnan(a) and math.isnan(b):
        return True
    return bits(a) == bits(b)


def same_value(a, b):
    """Deep comparison of plain Python values with same_float for floats.

    Types must match too: a float where an int is expected is a fault.
    """
    if isinstance(a, float) or isinstance(b, float):
        return same_float(a, b)
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same_value(a[key], b[key]) for key in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return a == b


def describe_difference(a, b, path="value"):
    """The first place where two values differ, for assertion messages."""
    if isinstance(a, float) or isinstance(b, float):
        if same_float(a, b):
            return None
        return f"{path}: {a!r} != {b!r}"
    if type(a) is not type(b):
        return f"{path}: type {type(a).__name__} != {type(b).__name__} ({a!r} vs {b!r})"
    if isinstance(a, dict):
        if a.keys() != b.keys():
            return f"{path}: keys {sorted(a, key=repr)!r} != {sorted(b, key=repr)!r}"
        for key in a:
            found = describe_difference(a[key], b[key], f"{path}[{key!r}]")
            if found:
                return found
        return None
    if isinstance(a, (list, tuple)):
        if len(a) != len(b):
            return f"{path}: length {len(a)} != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            found = describe_difference(x, y, f"{path}[{i}]")
            if found:
                return found
        return None
    return None if a == b else f"{path}: {a!r} != {b!r}"


def assert_same(actual, expected, what="value"):
    found = describe_difference(actual, expected, what)
    assert found is None, found


# --- Base: statistics, idf, scoring, top-n -----------------------------------

class RefBase:
    """Dense mirror of the Base members."""

    # Attributes every model exposes, in registration order.
    base_attributes = ("doc_n", "avgdl", "dl", "df", "idf", "tf", "freq")
    own_attributes = ()
    # The one switch between the two weightings: a term's presence x is 1.0
    # where the document holds it, or, with counts, its number of occurrences.
    counts = False

    def __init__(self):
        self.doc_n = 0
        self.avgdl = 0.0
        self.dl = []
        self.df = {}
        self.idf = {}
        self.tf = {}
        self.freq = []

    def state(self):
        names = self.base_attributes + self.own_attributes
        return {name: copy_value(getattr(self, name)) for name in names}

    def clear(self):
        self.doc_n = 0
        self.avgdl = 0.0
        self.dl = []
        self.df = {}
        self.idf = {}
        self.tf = {}
        self.freq = []

    def init(self, corpus):
        # A repeated init starts from empty statistics; idf and tf stay.
        self.doc_n = len(corpus)
        self.dl = []
        self.freq = []
        self.df = {}
        suml = 0
        for document in corpus:
            self.dl.append(len(document))
            doc_freq = {}
            for token in document:
                doc_freq[token] = doc_freq.get(token, 0) + 1
            self.freq.append(doc_freq)
            for term in set(document):
                self.df[term] = self.df.get(term, 0.0) + 1.0
            suml += len(document)
        self.avgdl = div(float(suml), float(len(corpus)))

    def set_idf(self):
        for term, d in self.df.items():
            self.idf[term] = ln(float(self.doc_n + 1)) - ln(d + 0.5)

    def check_counts(self):
        """set_tf refuses statistics that do not cover N documents."""
        if len(self.dl) < self.doc_n or len(self.freq) < self.doc_n:
            raise ValueError("dl or freq shorter than doc_n")

    def occurrence(self, doc_freq, term):
        """x of `term` in one document (or field) counted as `doc_freq`."""
        if term not in doc_freq:
            return 0.0
        return float(doc_freq[term]) if self.counts else 1.0

    def presence(self, term):
        return [self.occurrence(self.freq[i], term) for i in range(self.doc_n)]

    def get_scores(self, queries):
        n_docs = self.doc_n
        result = []
        for query in queries:
            score = [0.0] * n_docs
            for token in query:
                if token not in self.tf:
                    continue
                column = self.tf[token]
                if len(column) < n_docs:
                    raise ValueError(f"tf[{token!r}] is shorter than doc_n")
                # idf[t] is read (and entered as 0.0 when missing) by the
                # per-document update, so an empty model enters nothing.
                for i in range(n_docs):
                    score[i] = column[i] * self.idf.setdefault(token, 0.0) + score[i]
            result.append(score)
        return result

    def ranking(self, score):
        """Higher first, ties by ascending index, NaN last by ascending index."""
        def key(i):
            s = score[i]
            if math.isnan(s):
                return (1, 0.0, i)
            return (0, -s, i)
        return sorted(range(len(score)), key=key)

    def get_topk(self, queries, n=5):
        all_scores = self.get_scores(queries)
        if self.doc_n < n:
            raise IndexError("Parameter 'n' exceeds the document length.")
        top_scores, top_indices = [], []
        for score in all_scores:
            kept = self.ranking(score)[:n]
            top_scores.append([score[i] for i in kept])
            top_indices.append(kept)
        return top_scores, top_indices

    def get_topk_docs(self, queries, docs, n=5):
        _, top_indices = self.get_topk(queries, n)
        result = []
        for kept in top_indices:
            if any(i >= len(docs) for i in kept):
                raise IndexError("docs is shorter than a selected index")
            result.append([copy_value(docs[i]) for i in kept])
        return result


def copy_value(value):
    if isinstance(value, dict):
        return {key: copy_value(item) for key, item in value.items()}
    if isinstance(value, list):
        return [copy_value(item) for item in value]
    return value


# --- TFIDF -------------------------------------------------------------------

class RefTFIDF(RefBase):
    def set_model(self, corpus):
        self.clear()
        self.init(corpus)
        self.set_idf()
        self.set_tf()

    def set_idf(self):
        for term, d in self.df.items():
            self.idf[term] = ln(float(self.doc_n)) - ln(1.0 + d)

    def set_tf(self):
        self.check_counts()
        for term in self.df:
            v = self.presence(term)
            for d in range(self.doc_n):
                v[d] = div(v[d], float(self.dl[d]))
            self.tf[term] = v


# --- BM25 family -------------------------------------------------------------

def weight_bm25(x, dl, avgdl, k, b):
    numerator = x * (k + 1)
    denominator = (div(dl * b, avgdl) + (1 - b)) * k + x
    return div(numerator, denominator)


def weight_bm11(x, dl, avgdl, k):
    numerator = x * (k + 1)
    denominator = div(dl, avgdl) * k + x
    return div(numerator, denominator)


def weight_bm15(x, k):
    return div(x * (k + 1), x + k)


def weight_bm25l(x, dl, avgdl, k, b, delta):
    norm = div(dl * b, avgdl) + (1 - b)
    adj = div(x, norm) + delta
    return div(adj * (k + 1), adj + k)


def weight_bm25plus(x, dl, avgdl, k, b, delta):
    numerator = x * (k + 1)
    denominator = (div(dl * b, avgdl) + (1 - b)) * k + x
    return div(numerator, denominator) + delta


class _RefTableModel(RefBase):
    """The table loop shared by BM25, BM11, BM15, BM25L and BM25Plus."""

    parameters = ()

    def __init__(self):
        super().__init__()
        for name in self.parameters:
            setattr(self, name, 0.0)

    @property
    def own_attributes(self):
        return self.parameters

    def weight(self, x, dl, avgdl, *params):
        raise NotImplementedError

    def set_tf(self, *params):
        self.check_counts()
        for term in self.df:
            v = self.presence(term)
            if self.doc_n > 0:
                avgdl = self.avgdl
                for i in range(self.doc_n):
                    v[i] = self.weight(v[i], float(self.dl[i]), avgdl, *params)
            self.tf[term] = v

    def set_model(self, corpus, *params):
        for name, value in zip(self.parameters, params):
            setattr(self, name, float(value))
        self.clear()
        self.init(corpus)
        RefBase.set_idf(self)
        self.set_tf(*params)


class RefBM25(_RefTableModel):
    parameters = ("k", "b")
    defaults = (1.5, 0.75)

    def weight(self, x, dl, avgdl, k, b):
        return weight_bm25(x, dl, avgdl, k, b)


class RefBM11(_RefTableModel):
    parameters = ("k",)
    defaults = (1.5,)

    def weight(self, x, dl, avgdl, k):
        return weight_bm11(x, dl, avgdl, k)


class RefBM15(_RefTableModel):
    parameters = ("k",)
    defaults = (1.5,)

    def weight(self, x, dl, avgdl, k):
        return weight_bm15(x, k)


class RefBM25L(_RefTableModel):
    parameters = ("k", "b", "delta")
    defaults = (1.5, 0.75, 1.0)

    def weight(self, x, dl, avgdl, k, b, delta):
        return weight_bm25l(x, dl, avgdl, k, b, delta)


class RefBM25Plus(_RefTableModel):
    parameters = ("k", "b", "delta")
    defaults = (1.5, 0.75, 1.0)

    def weight(self, x, dl, avgdl, k, b, delta):
        return weight_bm25plus(x, dl, avgdl, k, b, delta)


# --- BM25T -------------------------------------------------------------------

def compute_optimal_k(df, word, k, sum_log_c, eps, max_iter):
    """Damped Newton search on (g(k) - target)^2, g(k) = k ln k / (k - 1).

    The document frequency is read only where the search needs the target; a
    word absent from df raises KeyError there.
    """
    if max_iter == 0:
        return k
    alpha = 1.0
    upper_bound = k
    i = 0
    while i < max_iter:
        if k > 1:
            g_value = div(k, k - 1) * ln(k)
            g_prime = div((k - 1) - ln(k), (k - 1) * (k - 1))
        else:
            g_value = k
            g_prime = 0.0
        if abs(g_prime) < eps:
            return k
        if word not in df:
            raise KeyError(word)
        target = div(1 + sum_log_c, df[word])
        f_value = (g_value - target) * (g_value - target)
        f_prime = 2 * (g_value - target) * g_prime
        if f_prime < eps:
            return k
        step = div(f_value, f_prime)
        k_new = k - step
        if abs(k_new - k) < eps:
            return k_new
        i += 1
        if abs(k_new - k) < upper_bound:
            upper_bound = abs(k_new - k)
            k = k_new
        else:
            alpha /= 2
            k = k - alpha * step
    return k


class RefBM25T(RefBase):
    parameters = ("k", "b", "eps", "max_iter")
    own_attributes = ("k", "b", "eps", "max_iter", "optk_set")
    defaults = (1.5, 0.75, 0.05, 100)

    def __init__(self):
        super().__init__()
        self.k = 0.0
        self.b = 0.0
        self.eps = 0.0
        self.max_iter = 0
        self.optk_set = {}

    def clear(self):
        super().clear()
        self.optk_set = {}

    def sum_log_c(self, presence, b):
        total = 0.0
        for j in range(self.doc_n):
            v = div(presence[j], div(float(self.dl[j]), self.avgdl) * b + (1 - b))
            if v > 0:
                total += ln(v)
        return total

    def compute_optimal_k(self, word, k, sum_log_c, eps, max_iter):
        return compute_optimal_k(self.df, word, k, sum_log_c, eps, max_iter)

    def set_tf(self, k, b, eps, max_iter):
        self.check_counts()
        for word in self.df:
            v = self.presence(word)
            optk = self.compute_optimal_k(word, k, self.sum_log_c(v, b), eps, max_iter)
            self.optk_set[word] = optk
            for j in range(self.doc_n):
                v[j] = div(v[j] * (1 + optk),
                           (div(float(self.dl[j]) * b, self.avgdl) + (1 - b)) * optk + v[j])
            self.tf[word] = v

    def set_model(self, corpus, k, b, eps, max_iter):
        self.max_iter = int(max_iter)
        self.eps = float(eps)
        self.k = float(k)
        self.b = float(b)
        self.clear()
        self.init(corpus)
        RefBase.set_idf(self)
        self.set_tf(k, b, eps, max_iter)


# --- BM25F -------------------------------------------------------------------

class RefBM25F(RefBase):
    own_attributes = ("k", "b", "w", "field_avgdl", "field_dl", "total_df", "field_freq")
    defaults = (1.5, [0.75, 0.75], [3.0, 1.0])

    def __init__(self):
        super().__init__()
        self.k = 0.0
        self.b = []
        self.w = []
        self.field_dl = []
        self.field_avgdl = []
        self.total_df = {}
        self.field_df = []
        self.field_freq = []

    def clear(self):
        super().clear()
        self.field_dl = []
        self.field_avgdl = []
        self.total_df = {}
        self.field_df = []
        self.field_freq = []

    def set_model(self, corpus, k, b, w):
        if any(len(field) != len(corpus[0]) for field in corpus):
            raise ValueError("fields hold different numbers of documents")
        b = [float(x) for x in b][:len(corpus)]
        b += [0.75] * (len(corpus) - len(b))
        w = [float(x) for x in w][:len(corpus)]
        w += [1.0] * (len(corpus) - len(w))
        self.clear()
        self.k = float(k)
        self.b = b
        self.w = w
        for field in corpus:
            self.init(field)
            self.field_dl.append(list(self.dl))
            self.field_avgdl.append(self.avgdl)
            self.field_df.append(dict(self.df))
            self.field_freq.append(copy_value(self.freq))
            for term in self.df:
                self.total_df[term] = self.total_df.get(term, 0.0) + 1.0
            self.dl = []
            self.avgdl = 0.0
            self.df = {}
            self.freq = []
        self.set_tf(len(corpus), k, b, w)
        self.set_idf()

    def set_tf(self, field_n, k, b, w):
        if (field_n > len(self.field_df) or field_n > len(self.field_freq)
                or field_n > len(self.field_dl) or field_n > len(self.field_avgdl)
                or len(b) < field_n or len(w) < field_n):
            raise ValueError("fields not covered")
        for i in range(field_n):
            if len(self.field_dl[i]) < self.doc_n or len(self.field_freq[i]) < self.doc_n:
                raise ValueError("field tables shorter than doc_n")
        # Built afresh: a repeated call gives the same table as a single one.
        table = {}
        for i in range(field_n):
            for term in self.field_df[i]:
                v = [self.occurrence(self.field_freq[i][j], term) for j in range(self.doc_n)]
                for j in range(self.doc_n):
                    v[j] = div(v[j] * w[i],
                               div(float(self.field_dl[i][j]) * b[i], self.field_avgdl[i]) + (1 - b[i]))
                if term in table:
                    stored = table[term]
                    for j in range(self.doc_n):
                        stored[j] = v[j] + stored[j]
                else:
                    table[term] = v
        for term, v in table.items():
            for j in range(self.doc_n):
                x = v[j]
                v[j] = div((1 + k) * x, k + x)
            self.tf[term] = v

    def set_idf(self):
        for term, count in self.total_df.items():
            self.idf[term] = ln(float(self.doc_n + 1)) - ln(0.5 + count)

    def get_topk_docs(self, queries, docs, n=5):
        return RefBase.get_topk_docs(self, queries, docs, n)


REFERENCES = {
    "Base": RefBase,
    "TFIDF": RefTFIDF,
    "BM25": RefBM25,
    "BM11": RefBM11,
    "BM15": RefBM15,
    "BM25L": RefBM25L,
    "BM25Plus": RefBM25Plus,
    "BM25T": RefBM25T,
    "BM25F": RefBM25F,
}


def module_state(obj, ref):
    """The module object's attributes that the reference mirrors."""
    names = ref.base_attributes + tuple(ref.own_attributes)
    return {name: getattr(obj, name) for name in names}


def assert_same_state(obj, ref):
    assert_same(module_state(obj, ref), ref.state(), "state")
