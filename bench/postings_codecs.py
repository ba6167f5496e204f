"""Bytes per posting of candidate posting codecs, on the benchmark corpora.

Counts the (document, distinct term) pairs of a corpus, lays them out as
posting lists (documents ascending per term) and reports what each codec
would take, without building any index:

  raw            what the model holds today: a 4-byte document id per
                 posting (plus a 1-byte count with counts)
  varint         document-id gaps in LEB128 (7 bits a byte)
  stream-vbyte   gaps in Stream VByte: 2 control bits and 1 to 4 data bytes
                 per gap
  bitpacked-128  blocks of 128 postings, gaps bit-packed at the block's
                 widest gap; counts minus one bit-packed the same way; a
                 block header of the last document id (4 bytes), one bit
                 width per packed array (1 byte each) and the block's
                 largest weight (8 bytes, a double); a term's last partial
                 block packed the same way

and, for the per-document counts that fits and model files read back, the
forward store in term-id varints against its 4-byte ids. The sizes are the
codecs' payloads only: term dictionaries, offsets and per-document vectors
come on top, as they do for tantivy's index directory.

    python bench/postings_codecs.py [--corpora imdb synthetic] [--data DIR]

Prints one table per corpus and writes bench/results/postings_codecs.json.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corpora  # noqa: E402
import measure  # noqa: E402

BLOCK = 128
HEADER_BYTES = 4 + 1 + 8  # last document, gap width, block maximum
COUNT_WIDTH_BYTES = 1


def pairs_of(corpus):
    """Term ids, documents and counts of every (document, distinct term)
    pair, documents in corpus order and terms in first-occurrence order
    within each document (the forward store's order)."""
    ids = {}
    terms, docs, counts = [], [], []
    for doc, tokens in enumerate(corpus):
        seen = {}
        for token in tokens:
            seen[token] = seen.get(token, 0) + 1
        for token, count in seen.items():
            terms.append(ids.setdefault(token, len(ids)))
            docs.append(doc)
            counts.append(count)
    return (np.asarray(terms, dtype=np.int64), np.asarray(docs, dtype=np.int64),
            np.asarray(counts, dtype=np.int64), len(ids))


def bit_width(values):
    """Bits needed for each value (0 for 0)."""
    out = np.zeros(values.shape, dtype=np.int64)
    nonzero = values > 0
    out[nonzero] = np.floor(np.log2(values[nonzero])).astype(np.int64) + 1
    return out


def varint_bytes(values):
    return np.maximum(1, (bit_width(values) + 6) // 7)


def stream_vbyte_bytes(values):
    data = np.maximum(1, (bit_width(values) + 7) // 8)
    return data.sum() + (len(values) + 3) // 4


def block_starts(term_starts, n):
    """Start of every block of BLOCK postings within each term's list."""
    ends = np.append(term_starts[1:], n)
    lengths = ends - term_starts
    blocks_per_term = (lengths + BLOCK - 1) // BLOCK
    firsts = np.repeat(term_starts, blocks_per_term)
    within = np.arange(blocks_per_term.sum()) - np.repeat(np.cumsum(blocks_per_term) - blocks_per_term,
                                                          blocks_per_term)
    return firsts + within * BLOCK, ends


def bitpacked_bytes(values, starts, n):
    """Bytes of values packed per block at the block's widest value."""
    widths = bit_width(np.maximum.reduceat(values, starts))
    sizes = np.diff(np.append(starts, n))
    return int(((sizes * widths + 7) // 8).sum())


def measure_corpus(name, data):
    corpus, _ = corpora.load(name, data)
    terms, docs, counts, vocabulary = pairs_of(corpus)
    n = len(terms)
    forward_varint = int(varint_bytes(terms).sum())
    order = np.lexsort((docs, terms))
    terms, docs, counts = terms[order], docs[order], counts[order]
    term_starts = np.flatnonzero(np.diff(terms, prepend=-1))
    gaps = np.diff(docs, prepend=0)
    gaps[term_starts] = docs[term_starts]  # a list starts from document 0
    starts, _ = block_starts(term_starts, n)
    blocks = len(starts)
    headers = blocks * HEADER_BYTES
    rows = {
        "raw": (4 * n, 5 * n),
        "varint": (int(varint_bytes(gaps).sum()), int(varint_bytes(gaps).sum()) + int(varint_bytes(counts - 1).sum())),
        "stream-vbyte": (int(stream_vbyte_bytes(gaps)), int(stream_vbyte_bytes(gaps) + stream_vbyte_bytes(counts - 1))),
    }
    # Each block's gaps are taken from its first document's predecessor, so
    # the header's last document of the block before is what they start from.
    packed_docs = bitpacked_bytes(gaps, starts, n) + headers
    packed_counts = bitpacked_bytes(counts - 1, starts, n) + blocks * COUNT_WIDTH_BYTES
    rows["bitpacked-128"] = (packed_docs, packed_docs + packed_counts)
    result = {"corpus": name, "docs": len(corpus), "postings": n, "terms": vocabulary, "blocks": blocks,
              "codecs": {}, "forward_store": {"raw_bytes": 5 * n, "varint_ids_bytes": forward_varint + n}}
    for codec, (presence, with_counts) in rows.items():
        result["codecs"][codec] = {"presence_bytes": presence, "counts_bytes": with_counts,
                                   "presence_per_posting": presence / n, "counts_per_posting": with_counts / n}
    return result


def report(result):
    headers = ["codec", "presence MiB", "B/posting", "with counts MiB", "B/posting"]
    rows = [[codec, measure.mib(c["presence_bytes"]), c["presence_per_posting"], measure.mib(c["counts_bytes"]),
             c["counts_per_posting"]] for codec, c in result["codecs"].items()]
    forward = result["forward_store"]
    return "\n".join([
        "%s: %d documents, %d postings, %d terms, %d blocks of %d" % (
            result["corpus"], result["docs"], result["postings"], result["terms"], result["blocks"], BLOCK),
        measure.table(headers, rows),
        "forward store (per-document term ids and counts): %.1f MiB as held, %.1f MiB with varint ids" % (
            measure.mib(forward["raw_bytes"]), measure.mib(forward["varint_ids_bytes"]))])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpora", nargs="+", default=["imdb"])
    parser.add_argument("--data", default=None)
    args = parser.parse_args()
    results = []
    for name in args.corpora:
        results.append(measure_corpus(name, args.data))
        print(report(results[-1]), flush=True)
        print()
    print("wrote", measure.write_json("postings_codecs.json", {"results": results}))


if __name__ == "__main__":
    main()
