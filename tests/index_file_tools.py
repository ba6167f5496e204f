"""Reading and rewriting index files byte by byte, independently of rankvane,
so tests can forge files: hostile arrays with a valid checksum, lying
headers, newer versions."""

import json
import struct

import numpy as np

DTYPES = {"F64": "<f8", "U64": "<u8", "U32": "<u4", "U16": "<u2", "U8": "u1", "I64": "<i8", "I32": "<i4", "F32": "<f4"}
NAMES = {np.dtype(code): name for name, code in DTYPES.items()}

_MASK = (1 << 64) - 1
_P1, _P2, _P3, _P4, _P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9,
                           0x85EBCA77C2B2AE63, 0x27D4EB2F165667C5)


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & _MASK


def _round(acc, value):
    return (_rotl((acc + value * _P2) & _MASK, 31) * _P1) & _MASK


def xxh64(data):
    """XXH64 with seed 0, written out from the published algorithm."""
    n, p = len(data), 0
    if n >= 32:
        v = [(_P1 + _P2) & _MASK, _P2, 0, (-_P1) & _MASK]
        while p <= n - 32:
            lanes = struct.unpack_from("<4Q", data, p)
            v = [_round(acc, lane) for acc, lane in zip(v, lanes)]
            p += 32
        h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & _MASK
        for acc in v:
            h = ((h ^ _round(0, acc)) * _P1 + _P4) & _MASK
    else:
        h = _P5
    h = (h + n) & _MASK
    while p + 8 <= n:
        h ^= _round(0, struct.unpack_from("<Q", data, p)[0])
        h = (_rotl(h, 27) * _P1 + _P4) & _MASK
        p += 8
    if p + 4 <= n:
        h ^= (struct.unpack_from("<I", data, p)[0] * _P1) & _MASK
        h = (_rotl(h, 23) * _P2 + _P3) & _MASK
        p += 4
    while p < n:
        h ^= (data[p] * _P5) & _MASK
        h = (_rotl(h, 11) * _P1) & _MASK
        p += 1
    h ^= h >> 33
    h = (h * _P2) & _MASK
    h ^= h >> 29
    h = (h * _P3) & _MASK
    return h ^ (h >> 32)


def split(raw):
    """(header dict, data bytes) of a file's bytes."""
    size = struct.unpack_from("<Q", raw)[0]
    return json.loads(raw[8:8 + size]), raw[8 + size:]


def read_raw(path):
    """(metadata, {name: numpy array}) of an index file."""
    with open(path, "rb") as file:
        header, data = split(file.read())
    metadata = header.pop("__metadata__")
    arrays = {}
    for name, entry in header.items():
        begin, end = entry["data_offsets"]
        values = np.frombuffer(data[begin:end], dtype=DTYPES[entry["dtype"]])
        arrays[name] = values.reshape(entry["shape"]).copy()
    return metadata, arrays


def join(header, data):
    text = json.dumps(header).encode()
    text += b" " * (-(8 + len(text)) % 8)
    return struct.pack("<Q", len(text)) + text + data


def write_raw(path, metadata, arrays, checksum=True):
    """Writes arrays widest dtype first, with a fresh checksum unless told not to."""
    header = {"__metadata__": dict(metadata)}
    chunks, offset = [], 0
    for name in sorted(arrays, key=lambda name: -arrays[name].dtype.itemsize):
        values = np.ascontiguousarray(arrays[name])
        data = values.astype(values.dtype.newbyteorder("<")).tobytes()
        header[name] = {"dtype": NAMES[values.dtype], "shape": list(values.shape),
                        "data_offsets": [offset, offset + len(data)]}
        chunks.append(data)
        offset += len(data)
    data = b"".join(chunks)
    if checksum:
        header["__metadata__"]["checksum"] = "xxh64:%016x" % xxh64(data)
    with open(path, "wb") as file:
        file.write(join(header, data))


def _varints(data):
    values, value, shift = [], 0, 0
    for byte in data:
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            values.append(value)
            value, shift = 0, 0
    return values


def as_version_1(metadata, arrays):
    """The same model in the layout of format version 1: per-document counts
    as 4-byte term ids and one-byte counts, counts of 255 and more listed
    apart, instead of varint entries; no computed stores."""
    for name in [name for name in arrays if name.endswith(".doc_bytes")]:
        table = name[:-len(".doc_bytes")]
        offsets, entries = arrays.pop(name), arrays.pop(table + ".entries").tobytes()
        doc_offsets, terms, counts = [0], [], []
        for begin, end in zip(offsets[:-1], offsets[1:]):
            values = _varints(entries[begin:end])
            terms += values[0::2]
            counts += values[1::2]
            doc_offsets.append(len(terms))
        wide = [entry for entry, count in enumerate(counts) if count >= 255]
        arrays[table + ".doc_offsets"] = np.array(doc_offsets, dtype=np.uint64)
        arrays[table + ".terms"] = np.array(terms, dtype=np.uint32)
        arrays[table + ".counts"] = np.array([min(count, 255) for count in counts], dtype=np.uint8)
        arrays[table + ".wide_entries"] = np.array(wide, dtype=np.uint64)
        arrays[table + ".wide_counts"] = np.array([counts[entry] for entry in wide], dtype=np.uint64)
    as_version_2(metadata, arrays)
    # Version 1 had no stores that compute their weights from counts.
    for name in [name for name in arrays if name.endswith(".store.formula")]:
        table = name[:-len(".store.formula")]
        assert (arrays.pop(name) == 255).all(), "a store computes its weights: no version-1 form"
        for part in ("formula_parameters", "counts_offsets", "counts", "doc_values_offsets", "doc_values"):
            del arrays[f"{table}.store.{part}"]
    metadata["version"] = "1"


NONE = 0xFFFFFFFF
# tf.store.formula of a store whose weights are not computed from counts.
NO_FORMULA = 255
LANES = 4


def _unpack(words, n, bits):
    """n values of `bits` bits, packed across LANES interleaved lanes of
    words: value i is row i // LANES of lane i % LANES, lowest bits first."""
    values = []
    for i in range(n):
        lane, bit = i % LANES, i // LANES * bits
        word, shift = bit // 32 * LANES + lane, bit % 32
        value = int(words[word]) >> shift if bits else 0
        if bits and shift + bits > 32:
            value |= int(words[word + LANES]) << (32 - shift)
        values.append(value & ((1 << bits) - 1))
    return values


def _words_of(n, bits):
    return ((n + LANES - 1) // LANES * bits + 31) // 32 * LANES


def unpack_blocks(headers, payload):
    """Documents and counts of packed blocks (rows of first, last, payload,
    shape), decoded as the format describes them."""
    docs, counts = [], []
    for first, last, start, shape in headers.reshape(-1, 4).tolist():
        gap_bits, count_bits, n, base = shape & 0xFF, (shape >> 8) & 0xFF, ((shape >> 16) & 0xFF) + 1, shape >> 24
        gaps = _unpack(payload[start:], n, gap_bits)
        block = []
        for i, gap in enumerate(gaps):
            block.append(first + i + gap if i < LANES else block[i - LANES] + gap + LANES)
        assert block[0] == first and block[-1] == last
        docs += block
        counts += [base + value for value in _unpack(payload[start + _words_of(n, gap_bits):], n, count_bits)]
    return docs, counts


def as_version_2(metadata, arrays):
    """The same model in the layout of format version 2: packed stores
    written as a document list and, where weights are computed from them,
    counts of their own."""
    for name in [name for name in arrays if name.endswith(".store.packed")]:
        table = name[:-len(".store.packed")]
        store_packed = arrays.pop(name)
        packed = {array: arrays.pop(f"{table}.packed.{array}") for array in
                  ("lists_offsets", "lists", "blocks_offsets", "blocks", "payload_offsets", "payload")}
        store_docs = arrays[f"{table}.store.docs"].copy()
        docs_offsets, docs = list(arrays[f"{table}.docs.offsets"]), list(arrays[f"{table}.docs"])
        counts_offsets, counts = arrays[f"{table}.store.counts_offsets"], arrays[f"{table}.store.counts"]
        # A store without a formula weighs by document: its counts (all one) were never written.
        weighs_counts = arrays[f"{table}.store.formula"] != NO_FORMULA
        new_counts, new_offsets = [], [0]
        for s, p in enumerate(store_packed.tolist()):
            if p == NONE:
                new_counts += counts[counts_offsets[s]:counts_offsets[s + 1]].tolist()
            else:
                blocks = packed["blocks"][4 * packed["blocks_offsets"][p]:4 * packed["blocks_offsets"][p + 1]]
                payload = packed["payload"][packed["payload_offsets"][p]:]
                list_docs, list_counts = unpack_blocks(blocks, payload)
                store_docs[s] = len(docs_offsets) - 1
                docs += list_docs
                docs_offsets.append(len(docs))
                if weighs_counts[s]:
                    new_counts += list_counts
            new_offsets.append(len(new_counts))
        arrays[f"{table}.store.docs"] = store_docs
        arrays[f"{table}.docs.offsets"] = np.array(docs_offsets, dtype=np.uint64)
        arrays[f"{table}.docs"] = np.array(docs, dtype=np.uint32)
        arrays[f"{table}.store.counts_offsets"] = np.array(new_offsets, dtype=np.uint64)
        arrays[f"{table}.store.counts"] = np.array(new_counts, dtype=np.uint16)
    metadata["version"] = "2"
