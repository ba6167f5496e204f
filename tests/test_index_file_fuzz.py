"""Fuzzing index files: no file may crash the interpreter, hang, or read
outside its memory. Files of several models are damaged at random, from a
fixed seed: flipped bytes, truncations, lying headers (huge shapes, bad
offsets, wrong dtypes, false metadata) and forged arrays that keep a valid
checksum, so that every structural check is reached. Each file is loaded
both read and mapped; a load must end in a model or a ValueError, and a
loaded model must then answer every call with a result or an ordinary
exception.

A crash takes the whole pytest run down, which is the signal; the sanitizer
build (tools/sanitize_tests.sh, with the quick profile) runs this file too,
which turns silent out-of-bounds reads into failures.

RANKVANE_FUZZ_EXAMPLES sets the cases per kind (default 250; 40 under the
quick hypothesis profile, 2000 under thorough); RANKVANE_FUZZ_SECONDS bounds
the time per kind. The counts are printed to stderr at the end of the module.
"""

import json
import math
import os
import random
import struct
import sys
import time
from collections import Counter

import numpy as np
import pytest

import rankvane_ext
from index_file_tools import read_raw, split, write_raw
from test_index_files import counts_fitted, fitted_model, long_counts_corpus, manual, odd_weights, queried
from test_persistence import CORPUS, RE_WEIGHT

SEED = 20261216
PROFILE = os.environ.get("HYPOTHESIS_PROFILE", "default")
CASES_PER_KIND = int(os.environ.get("RANKVANE_FUZZ_EXAMPLES", "0")) or {"quick": 40, "thorough": 2000}.get(PROFILE, 250)
SECONDS_PER_KIND = float(os.environ.get("RANKVANE_FUZZ_SECONDS", "60"))
# Past this many documents a dense score list is a valid request this
# machine cannot serve, not a fault.
DENSE_LIMIT = 10**5

EXPECTED = (TypeError, ValueError, IndexError, KeyError, RuntimeError, OverflowError, MemoryError, OSError)

OUTCOMES = Counter()


@pytest.fixture(scope="module", autouse=True)
def report_case_counts(request):
    yield
    kinds = sorted({kind for kind, _ in OUTCOMES})
    lines = [f"index-file fuzz cases ({sum(OUTCOMES.values())} in all, seed {SEED}):"]
    for kind in kinds:
        parts = ", ".join(f"{outcome} {OUTCOMES[kind, outcome]}" for outcome in ("refused", "loaded")
                          if OUTCOMES[kind, outcome])
        lines.append(f"  {kind}: {OUTCOMES[kind, 'refused'] + OUTCOMES[kind, 'loaded']} ({parts})")
    capture = request.config.pluginmanager.get_plugin("capturemanager")
    if capture is not None:
        with capture.global_and_fixture_disabled():
            print("\n" + "\n".join(lines), file=sys.stderr)
    else:
        print("\n".join(lines), file=sys.stderr)


@pytest.fixture(scope="module")
def originals(tmp_path_factory):
    """Files of models that reach every part of the format: a rank index, an
    unranked document (TF-IDF), per-entry weights (BM25T, BM25F), weights
    computed from packed counts (counts BM25L; counts BM25 in lists of
    several blocks, counts past one byte), wide counts and one store per
    column (manual), NaN weights, idf entered by queries."""
    directory = tmp_path_factory.mktemp("originals")
    models = {"BM25": fitted_model("BM25"), "TFIDF": fitted_model("TFIDF"), "BM25T": fitted_model("BM25T"),
              "BM25F": fitted_model("BM25F"), "manual BM25L": manual("BM25L"), "odd Base": odd_weights("Base"),
              "counts BM25L": counts_fitted("BM25L", CORPUS),
              "long counts BM25": counts_fitted("BM25", long_counts_corpus()),
              "queried BM25Plus": queried("BM25Plus")}
    files = {}
    for key, model in models.items():
        path = directory / f"{key}.idx"
        rankvane_ext.save_index(model, str(path))
        files[key] = path.read_bytes()
    return files


def exercise(model, tmp_path):
    """Every call a user may make; each may raise, none may crash."""
    calls = [lambda: [getattr(model, name) for name in dir(model) if not name.startswith("_")]]
    if model.doc_n <= DENSE_LIMIT:
        calls += [
            lambda: model.get_scores([["a", "b"], ["é", ""], ["stale", "x", "late"]]),
            lambda: model.get_topk([["a"], ["c", "b", "a"]], 1),
            lambda: model.get_topk([["b", "x"]], model.doc_n),
            lambda: model.get_topk_docs([["b"]], ["d"] * model.doc_n, 1),
            lambda: rankvane_ext.topk_arrays(model, [["a", "c"]], min(model.doc_n, 3)),
            lambda: model.save_model(str(tmp_path / "fuzz.pkl")),
            lambda: rankvane_ext.save_index(model, str(tmp_path / "again.idx")),
            lambda: rankvane_ext.load_index(str(tmp_path / "again.idx")),
            lambda: model.set_idf(),
            lambda: model.set_tf(*RE_WEIGHT.get(type(model).__name__, (1.5, 0.75))),
            lambda: model.get_scores([["a", "b"]]),
        ]
    for call in calls:
        try:
            call()
        except EXPECTED:
            pass


def load_and_use(kind, data, tmp_path):
    """Loads the file read and mapped; returns how many loads succeeded."""
    path = tmp_path / "fuzzed.idx"
    path.write_bytes(data)
    loaded = 0
    for mmap in (False, True):
        label = kind + (" (mapped)" if mmap else "")
        try:
            model = rankvane_ext.load_index(str(path), mmap=mmap)
        except ValueError:
            OUTCOMES[label, "refused"] += 1
            continue
        OUTCOMES[label, "loaded"] += 1
        loaded += 1
        exercise(model, tmp_path / "use")
        del model
    return loaded


# --- the kinds of damage -----------------------------------------------------------

def flip_bytes(rng, raw):
    data = bytearray(raw)
    for _ in range(rng.randint(1, 4)):
        position = rng.randrange(len(data))
        data[position] ^= 1 << rng.randrange(8)
    return bytes(data)


def truncate(rng, raw):
    return raw[:rng.randrange(len(raw))]


HUGE = [2**31, 2**32 - 1, 2**32, 2**40, 2**62, 2**63, 2**64 - 1]
DTYPES = ["F64", "U64", "U32", "U16", "U8", "I64", "F32", "BOOL", "F8_E4M3", ""]


def lie_in_header(rng, raw):
    header, data = split(raw)
    metadata = header["__metadata__"]
    names = [name for name in header if name != "__metadata__"]
    name = rng.choice(names)
    entry = header[name]
    choice = rng.randrange(9)
    if choice == 0:
        entry["shape"] = [rng.choice(HUGE)] * rng.randint(1, 3)
    elif choice == 1:
        entry["shape"] = [rng.randrange(1000)] + ([rng.randrange(4)] if rng.random() < 0.5 else [])
    elif choice == 2:
        begin, end = entry["data_offsets"]
        entry["data_offsets"] = [max(0, begin + rng.randint(-9, 9)), end + rng.choice([-8, -1, 1, 8, 2**63])]
    elif choice == 3:
        entry["dtype"] = rng.choice(DTYPES)
    elif choice == 4:
        other = header[rng.choice(names)]
        entry["data_offsets"], other["data_offsets"] = other["data_offsets"], entry["data_offsets"]
    elif choice == 5:
        del header[name]
    elif choice == 6:
        key = rng.choice(sorted(metadata))
        metadata[key] = rng.choice(["", "0", "2", "-1", "nan", "BM25", "Base", "rankvane-index",
                                    str(rng.choice(HUGE)), metadata[key] + "0"])
    elif choice == 7:
        header[rng.choice(["x", name + ".more", "__metadata__"])] = rng.choice(
            [{"dtype": "U8", "shape": [0], "data_offsets": [0, 0]}, {}, [1], "s"])
    else:
        entry["shape"] = [rng.choice(HUGE), 0]
    text = json.dumps(header).encode()
    text += b" " * (-(8 + len(text)) % 8)
    return struct.pack("<Q", len(text)) + text + data


def interesting_value(rng, values):
    size = values.size
    if values.dtype == np.float64:
        return rng.choice([0.0, -0.0, 1.0, -1.0, math.nan, math.inf, -math.inf, 1e308, 5e-324, rng.random()])
    limit = np.iinfo(values.dtype).max
    if values.dtype == np.uint8 and rng.random() < 0.5:
        # Varint bytes: a continuation with nothing after it, a final zero
        # (not the shortest form), the largest byte of either kind.
        return rng.choice([0x80, 0x81, 0xFF, 0x7F, 0x00, 0x01])
    return min(limit, rng.choice([0, 1, 2, 3, size - 1, size, size + 1, 255, 2**31, 2**32 - 1, limit,
                                  rng.randrange(64)] if size > 0 else [0, 1, limit]))


def forge_arrays(rng, raw, tmp_path, chosen=lambda name: True):
    """Arrays changed (among those `chosen` picks), then written with a
    valid checksum."""
    source = tmp_path / "source.idx"
    source.write_bytes(raw)
    metadata, arrays = read_raw(str(source))
    for _ in range(rng.randint(1, 3)):
        name = rng.choice(sorted(name for name in arrays if chosen(name)))
        values = arrays[name].reshape(-1)
        choice = rng.randrange(5)
        if choice <= 1 and values.size > 0:
            for _ in range(rng.randint(1, 2)):
                values[rng.randrange(values.size)] = interesting_value(rng, values)
        elif choice == 2:
            values = values[:rng.randrange(values.size + 1)]
        elif choice == 3:
            values = np.append(values, np.array([interesting_value(rng, values)], dtype=values.dtype))
        elif values.size > 1:
            values = values.copy()
            rng.shuffle(values)
        arrays[name] = values
    path = tmp_path / "forged.idx"
    write_raw(str(path), metadata, arrays)
    return path.read_bytes()


def is_packed(name):
    return ".packed." in name or name.endswith(".store.packed")


def flip_packed_bytes(rng, raw):
    """Bytes flipped inside one packed array: a mapped load, which skips the
    checksum, must find the damage by its checks alone."""
    header, data = split(raw)
    start = len(raw) - len(data)
    ranges = [entry["data_offsets"] for name, entry in header.items()
              if is_packed(name) and entry["data_offsets"][1] > entry["data_offsets"][0]]
    begin, end = rng.choice(ranges)
    flipped = bytearray(raw)
    for _ in range(rng.randint(1, 4)):
        flipped[start + rng.randrange(begin, end)] ^= 1 << rng.randrange(8)
    return bytes(flipped)


KINDS = {
    "flipped bytes": lambda rng, raw, tmp_path: flip_bytes(rng, raw),
    "truncated": lambda rng, raw, tmp_path: truncate(rng, raw),
    "lying header": lambda rng, raw, tmp_path: lie_in_header(rng, raw),
    "forged arrays": forge_arrays,
    "flipped packed bytes": lambda rng, raw, tmp_path: flip_packed_bytes(rng, raw),
    "forged packed arrays": lambda rng, raw, tmp_path: forge_arrays(rng, raw, tmp_path, is_packed),
}
# Kinds that damage packed counts lists only, from the files that hold some.
PACKED_KINDS = {"flipped packed bytes", "forged packed arrays"}
PACKED_SOURCES = ["counts BM25L", "long counts BM25"]


@pytest.mark.parametrize("kind", KINDS)
def test_damaged_files_never_crash(kind, originals, tmp_path):
    rng = random.Random(f"{SEED}-{kind}")
    sources = PACKED_SOURCES if kind in PACKED_KINDS else sorted(originals)
    deadline = time.monotonic() + SECONDS_PER_KIND
    loaded = 0
    (tmp_path / "use").mkdir()
    for case in range(CASES_PER_KIND):
        if time.monotonic() > deadline:
            break
        raw = originals[sources[case % len(sources)]]
        data = KINDS[kind](rng, raw, tmp_path)
        loaded += load_and_use(kind, data, tmp_path)
    assert OUTCOMES[kind, "refused"] + OUTCOMES[kind, "loaded"] > 0
    if kind == "truncated":
        # A file that lost bytes is always refused.
        assert loaded == 0
