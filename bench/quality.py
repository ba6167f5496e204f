"""Ranking quality: nDCG@10 and recall@100 on judged test collections.

Systems: every rankvane model class with its default parameters
(`set_model(corpus)`), and each again as rankvane_ext's class with
counts=True (weights read term counts instead of presence); BM25F with the fields (title, text) where the
collection has titles and with the single field (text) elsewhere; bm25s with
its "lucene" and "robertson" methods (k1 1.5, b 0.75); and two naive numpy
references of BM25 with rankvane's formula (k 1.5, b 0.75, idf
ln(N + 1) - ln(df + 0.5)), one with presence as rankvane defines it and one
with term counts, which separate the effect of presence from the rest of the
formula. All these systems see the
same token lists (lower-case, runs of letters and digits); one-field systems
index title and text together. The "analyzer" rows give rankvane_ext's BM25
the raw texts and queries with analyzer=Analyzer("english") (Snowball's
English stemmer, Lucene's 33 English stop words), with presence and with
counts, at the defaults (k 1.5, b 0.75) and at k 0.9, b 0.4 (the parameters
of Lucene's published BEIR figures: SciFact's BM25 flat nDCG@10 is 0.6789).

Collections (bench data directory, collections/): SciFact (300 test
queries), NFCorpus (original test split documents, the 323 BEIR test topics
and their graded qrels), Cranfield, CISI, MED, CACM, Vaswani. Handled traps:
Cranfield queries are numbered by position and its code -1 is "not relevant"
(codes 1 to 4 count as relevant, binary); CISI and CACM ".X"/".N"/".A"/".B"
sections are not text; CRLF line ends; zero-padded CACM query ids.

Each system returns its 100 best documents per query; the ranks it gives
(not its raw scores, so that ties keep the system's own order) are evaluated
with ir-measures. Means are over the queries with at least one relevant
document; a query without tokens counts 0.

Run:  python bench/quality.py [--collections scifact cacm ...] [--data DIR]
Writes bench/results/quality.json and bench/results/quality.md.
"""

import argparse
import gzip
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corpora  # noqa: E402
import measure  # noqa: E402

tokenize = corpora.tokenize
COLLECTIONS = ("scifact", "nfcorpus", "cranfield", "cisi", "med", "cacm",
               "vaswani")
RANKVANE = ("TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T",
            "BM25F")
DEPTH = 100
LABELS = {
    "rankvane BM25F": "rankvane BM25F (title, text where titled)",
    "reference presence": "reference BM25, presence (numpy)",
    "reference counts": "reference BM25, term counts (numpy)",
    "rankvane-counts BM25F":
        "rankvane_ext BM25F(counts=True) (title, text where titled)",
}
ANALYZER_VARIANTS = ("presence", "counts", "presence-k0.9-b0.4", "counts-k0.9-b0.4")
for _variant in ANALYZER_VARIANTS:
    LABELS["analyzer " + _variant] = "rankvane_ext BM25(%sanalyzer=Analyzer('english'))%s" % (
        "counts=True, " if _variant.startswith("counts") else "",
        " k 0.9 b 0.4" if _variant.endswith("b0.4") else "")
for _name in RANKVANE:
    LABELS.setdefault("rankvane-counts " + _name,
                      "rankvane_ext %s(counts=True)" % _name)


def _open(path):
    if path.endswith(".gz"):
        return gzip.open(path, "rt", encoding="utf-8", errors="replace")
    return open(path, encoding="utf-8", errors="replace")


def _norm_id(x):
    x = x.strip()
    return str(int(x)) if x.isdigit() else x


def parse_smart(path):
    """Records of a SMART file: {"I": id, "T": text, "W": text, ...}."""
    records = []
    current = None
    field = None
    marker = re.compile(r"^\.([A-Z])\s*$")
    with _open(path) as fh:
        for line in fh:
            line = line.rstrip("\r\n")
            if line.startswith(".I ") or line == ".I":
                current = {"I": line[2:].strip()}
                records.append(current)
                field = None
                continue
            m = marker.match(line)
            if m:
                field = m.group(1)
                current.setdefault(field, "")
                continue
            if current is not None and field is not None:
                current[field] += line + "\n"
    return records


def load_collection(name, root):
    """(doc ids, titles or None, texts, {qid: text}, {qid: {docid: grade}})."""
    base = os.path.join(root, "collections", name)
    p = lambda *a: os.path.join(base, *a)  # noqa: E731
    titles = None
    qrels = {}

    def add(q, d, g):
        qrels.setdefault(_norm_id(q), {})[_norm_id(d)] = int(g)

    if name == "scifact":
        ids, titles, texts = [], [], []
        with _open(p("corpus.jsonl.gz")) as fh:
            for line in fh:
                r = json.loads(line)
                ids.append(r["_id"])
                titles.append(r["title"])
                texts.append(r["text"])
        with _open(p("qrels", "test.tsv")) as fh:
            next(fh)
            for line in fh:
                q, d, g = line.split()
                add(q, d, g)
        queries = {}
        with _open(p("queries.jsonl")) as fh:
            for line in fh:
                r = json.loads(line)
                if r["_id"] in qrels:
                    queries[r["_id"]] = r["text"]
    elif name == "nfcorpus":
        ids, texts = [], []
        with _open(p("original-split-test", "d-collection.docs.gz")) as fh:
            for line in fh:
                if line.strip():
                    d, t = line.rstrip("\n").split("\t", 1)
                    ids.append(d)
                    texts.append(t)
        queries = {}
        with _open(p("beir-test-topics-qrels",
                     "topics.beir-v1.0.0-nfcorpus.test.tsv.gz")) as fh:
            for line in fh:
                q, t = line.rstrip("\n").split("\t", 1)
                queries[q] = t
        with _open(p("beir-test-topics-qrels",
                     "qrels.beir-v1.0.0-nfcorpus.test.txt")) as fh:
            for line in fh:
                q, _, d, g = line.split()
                add(q, d, g)
    elif name in ("cranfield", "cisi", "med", "cacm"):
        doc_file, qry_file, rel_file = {
            "cranfield": ("cran.all.1400.gz", "cran.qry", "cranqrel"),
            "cisi": ("CISI.ALL.gz", "CISI.QRY", "CISI.REL"),
            "med": ("MED.ALL.gz", "MED.QRY", "MED.REL"),
            "cacm": ("cacm.all.gz", "query.text", "qrels.text"),
        }[name]
        docs = parse_smart(p(doc_file))
        ids = [_norm_id(r["I"]) for r in docs]
        texts = [r.get("W", "") for r in docs]
        if name != "med":
            titles = [r.get("T", "") for r in docs]
        qrecs = parse_smart(p(qry_file))
        if name == "cranfield":
            # cranqrel numbers the queries by position, not by their .I.
            queries = {str(i + 1): r.get("W", "") for i, r in enumerate(qrecs)}
        else:
            queries = {_norm_id(r["I"]): r.get("T", "") + " " + r.get("W", "")
                       for r in qrecs}
        with _open(p(rel_file)) as fh:
            for line in fh:
                f = line.split()
                if not f:
                    continue
                if name == "cranfield":
                    q, d, code = f[0], f[1], int(f[2])
                    add(q, d, 1 if code >= 1 else 0)
                elif name == "med":
                    add(f[0], f[2], f[3])
                else:  # cisi, cacm: qid docid ...
                    add(f[0], f[1], 1)
    elif name == "vaswani":
        ids, texts = [], []
        with _open(p("doc-text.trec.gz")) as fh:
            raw = fh.read()
        for m in re.finditer(r"<DOC>\s*<DOCNO>\s*(\S+?)\s*</DOCNO>(.*?)</DOC>",
                             raw, re.S):
            ids.append(_norm_id(m.group(1)))
            texts.append(m.group(2))
        with _open(p("query-text.trec")) as fh:
            raw = fh.read()
        queries = {}
        for m in re.finditer(r"<num>\s*(\S+?)\s*</num>\s*<title>(.*?)</title>",
                             raw, re.S):
            queries[_norm_id(m.group(1))] = m.group(2)
        with _open(p("qrels")) as fh:
            for line in fh:
                f = line.split()
                if f:
                    add(f[0], f[2], f[3])
    else:
        raise ValueError(name)
    return ids, titles, texts, queries, qrels


def rankvane_run(cls_name, title_toks, text_toks, joined, queries, depth,
                 counts=False):
    import rankvane
    import rankvane_ext

    model = (getattr(rankvane_ext, cls_name)(counts=True) if counts
             else getattr(rankvane, cls_name)())
    if cls_name == "BM25F":
        fields = [title_toks, text_toks] if title_toks is not None \
            else [text_toks]
        model.set_model(fields)
    else:
        model.set_model(joined)
    _, idx = model.get_topk(queries, min(depth, model.doc_n))
    return idx


def analyzer_run(variant, titles, texts, queries, depth):
    """BM25 on raw texts (title and text joined) through the English analyzer."""
    import rankvane_ext

    params = {"k": 0.9, "b": 0.4} if variant.endswith("b0.4") else {}
    model = rankvane_ext.BM25(counts=variant.startswith("counts"), analyzer=rankvane_ext.Analyzer("english"))
    joined = texts if titles is None else [a + " " + b for a, b in zip(titles, texts)]
    model.set_model(joined, **params)
    _, idx = model.get_topk(queries, min(depth, model.doc_n))
    return idx


def bm25s_run(method, joined, queries, depth):
    import bm25s

    model = bm25s.BM25(k1=1.5, b=0.75, method=method)
    model.index(joined, show_progress=False)
    out = []
    k = min(depth, len(joined))
    for q in queries:
        if not q:
            out.append([])
            continue
        docs, _ = model.retrieve([q], k=k, show_progress=False, n_threads=0)
        out.append(docs[0].tolist())
    return out


def reference_run(use_counts, joined, queries, depth, k=1.5, b=0.75):
    """Naive sparse BM25 in numpy: the rankvane formula with presence (as the
    model defines it) or with term counts (as most BM25 libraries do)."""
    import numpy as np
    from scipy import sparse

    vocab = {}
    rows, cols, vals = [], [], []
    for i, doc in enumerate(joined):
        counts = {}
        for t in doc:
            counts[t] = counts.get(t, 0) + 1
        for t, c in counts.items():
            rows.append(i)
            cols.append(vocab.setdefault(t, len(vocab)))
            vals.append(float(c) if use_counts else 1.0)
    n = len(joined)
    x = sparse.csc_matrix((vals, (rows, cols)), shape=(n, len(vocab)))
    dl = np.array([len(d) for d in joined], dtype=np.float64)
    avgdl = dl.sum() / n
    df = np.diff(x.indptr).astype(np.float64)
    idf = np.log(float(n + 1)) - np.log(df + 0.5)
    norm = ((dl * b) / avgdl + (1 - b)) * k
    w = x.tocoo()
    data = (w.data * (k + 1)) / (norm[w.row] + w.data) * idf[w.col]
    weights = sparse.csc_matrix((data, (w.row, w.col)), shape=x.shape)
    out = []
    for q in queries:
        ids = [vocab[t] for t in q if t in vocab]
        scores = np.zeros(n)
        for j in ids:
            col = weights.getcol(j)
            scores[col.indices] += col.data
        order = np.lexsort((np.arange(n), -scores))[:min(depth, n)]
        out.append(order.tolist())
    return out


def evaluate(qids, ranked, doc_ids, qrels):
    import ir_measures
    from ir_measures import nDCG, R

    run = {}
    for qid, idx in zip(qids, ranked):
        run[qid] = {doc_ids[i]: float(len(idx) - r) for r, i in enumerate(idx)}
    judged = [q for q in qids if any(g > 0 for g in qrels.get(q, {}).values())]
    sub_qrels = {q: qrels[q] for q in judged}
    sub_run = {q: run[q] for q in judged if run[q]}
    per = {str(nDCG @ 10): {}, str(R @ 100): {}}
    for m in ir_measures.iter_calc([nDCG @ 10, R @ 100], sub_qrels, sub_run):
        per[str(m.measure)][m.query_id] = m.value
    n = len(judged)
    return ({"nDCG@10": sum(per[str(nDCG @ 10)].values()) / n,
             "R@100": sum(per[str(R @ 100)].values()) / n}, n)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--collections", nargs="+", default=list(COLLECTIONS))
    parser.add_argument("--systems", nargs="+", default=None,
                        help="subset, e.g. BM25 bm25s-lucene")
    parser.add_argument("--data", default=None)
    args = parser.parse_args()
    root = corpora.data_dir(args.data)

    systems = (["rankvane " + c for c in RANKVANE]
               + ["rankvane-counts " + c for c in RANKVANE]
               + ["analyzer " + v for v in ANALYZER_VARIANTS]
               + ["bm25s lucene", "bm25s robertson",
                  "reference presence", "reference counts"])
    if args.systems:
        systems = [s for s in systems
                   if s.split()[-1] in args.systems or s in args.systems
                   or s.replace(" ", "-") in args.systems]
    results = {}
    stats = {}
    for name in args.collections:
        ids, titles, texts, queries, qrels = load_collection(name, root)
        text_toks = [tokenize(t) for t in texts]
        title_toks = None if titles is None else [tokenize(t) for t in titles]
        joined = text_toks if title_toks is None else [
            a + b for a, b in zip(title_toks, text_toks)]
        qids = sorted(queries, key=lambda q: (len(q), q))
        qtoks = [tokenize(queries[q]) for q in qids]
        stats[name] = {"docs": len(ids), "queries": len(qids),
                       "titles": titles is not None}
        results[name] = {}
        for system in systems:
            t0 = time.perf_counter()
            try:
                lib, variant = system.split()
                if lib in ("rankvane", "rankvane-counts"):
                    ranked = rankvane_run(variant, title_toks, text_toks,
                                          joined, qtoks, DEPTH,
                                          counts=lib == "rankvane-counts")
                elif lib == "analyzer":
                    ranked = analyzer_run(variant, titles, texts,
                                          [queries[q] for q in qids], DEPTH)
                elif lib == "bm25s":
                    ranked = bm25s_run(variant, joined, qtoks, DEPTH)
                else:
                    ranked = reference_run(variant == "counts", joined, qtoks,
                                           DEPTH)
                scores, n = evaluate(qids, ranked, ids, qrels)
                stats[name]["judged"] = n
                results[name][system] = scores
            except Exception as exc:  # report and go on with the others
                results[name][system] = {"error": "%s: %s" % (
                    type(exc).__name__, exc)}
            print("%-10s %-18s %s (%.1f s)" % (
                name, system, results[name][system],
                time.perf_counter() - t0), file=sys.stderr, flush=True)

    md = markdown(results, stats, systems)
    print(md)
    measure.write_json("quality.json", {"collections": stats,
                                        "results": results})
    path = os.path.join(measure.RESULTS_DIR, "quality.md")
    with open(path, "w") as fh:
        fh.write(md + "\n")
    print("wrote", path)


def markdown(results, stats, systems):
    names = list(results)
    head = "| system | " + " | ".join(names) + " |"
    sep = "|---|" + "---:|" * len(names)
    lines = ["nDCG@10 / recall@100 per collection", "", head, sep]
    for system in systems:
        cells = []
        for n in names:
            r = results[n].get(system, {})
            if "nDCG@10" in r:
                cells.append("%.4f / %.4f" % (r["nDCG@10"], r["R@100"]))
            else:
                cells.append("error")
        label = LABELS.get(system, system)
        lines.append("| %s | %s |" % (label, " | ".join(cells)))
    lines.append("")
    lines.append("Collections: " + "; ".join(
        "%s %d docs, %s judged queries%s" % (
            n, stats[n]["docs"], stats[n].get("judged", "?"),
            ", titles" if stats[n]["titles"] else "")
        for n in names) + ".")
    return "\n".join(lines)


if __name__ == "__main__":
    main()
