"""Run every example script the way a newcomer would and check what it prints."""

from __future__ import annotations

import gzip
import json
import re
import runpy
import string
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
HELPERS = {"debian_data.py"}
DATA = EXAMPLES / "data" / "debian_descriptions.jsonl.gz"

# A result line of search.py: package name, score, title.
SEARCH_LINE = re.compile(r"^(\S+)\s+(-?\d+\.\d+)\s+(.*)$")


def run_script(script: str, *args: str, cwd: Path) -> subprocess.CompletedProcess:
    """Run an example from an unrelated directory; it must write nothing there."""
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert list(cwd.iterdir()) == [], f"{script} left files in the working directory"
    return result


def run_example(script: str, *args: str, cwd: Path) -> str:
    """Run an example that must succeed; return what it printed."""
    result = run_script(script, *args, cwd=cwd)
    assert result.returncode == 0, f"{script} failed:\n{result.stdout}\n{result.stderr}"
    return result.stdout


def search_results(output: str) -> list[tuple[str, float, str]]:
    lines = output.splitlines()
    header = next(i for i, line in enumerate(lines) if line.startswith("package"))
    results = []
    for line in lines[header + 1 :]:
        match = SEARCH_LINE.match(line)
        assert match, f"unexpected result line {line!r}"
        results.append((match.group(1), float(match.group(2)), match.group(3)))
    return results


def shipped_records() -> list[dict[str, str]]:
    with gzip.open(DATA, "rt", encoding="utf-8") as lines:
        return [json.loads(line) for line in lines]


def words(text: str) -> set[str]:
    """The tokens the examples index: lower-cased runs of letters and digits."""
    return set(re.findall(r"[^\W_]+", text.lower()))


def test_shipped_corpus_is_small_real_and_documented() -> None:
    assert DATA.stat().st_size < 1_000_000
    records = shipped_records()
    assert len(records) == 3000
    assert all(set(r) == {"id", "title", "text"} and all(isinstance(v, str) for v in r.values()) for r in records)
    ids = [r["id"] for r in records]
    assert len(set(ids)) == len(records)
    # A sample of the whole archive in its alphabetical order, not its first few thousand packages.
    assert ids == sorted(ids)
    assert set(string.ascii_lowercase) <= {name[0] for name in ids}
    assert set(runpy.run_path(str(EXAMPLES / "data" / "make_sample.py"))["WELL_KNOWN"]) <= set(ids)
    origin = (EXAMPLES / "data" / "README.md").read_text(encoding="utf-8")
    assert "Debian" in origin and "maintainers" in origin


def test_every_example_script_is_covered() -> None:
    scripts = {p.name for p in EXAMPLES.glob("*.py")} - HELPERS
    assert scripts == {script for script, _ in EXPECTED_OUTPUT} | {"search.py"}


@pytest.mark.parametrize(
    "query, editor_within",
    [
        ("text editor", 3),
        ("text editor for programmers", 5),
        ("hexadecimal editor", 3),
    ],
)
def test_search_finds_editors(tmp_path: Path, query: str, editor_within: int) -> None:
    results = search_results(run_example("search.py", query, cwd=tmp_path))
    assert len(results) == 10
    scores = [score for _, score, _ in results]
    assert scores == sorted(scores, reverse=True) and scores[-1] > 0.0
    assert any("editor" in title.lower() for _, _, title in results[:editor_within])


@pytest.mark.parametrize("count", [1, 3])
def test_search_default_query_and_result_count(tmp_path: Path, count: int) -> None:
    output = run_example("search.py", "-n", str(count), cwd=tmp_path)
    assert 'query "text editor"' in output
    results = search_results(output)
    assert len(results) == count
    # Some of the best matches say "text editor" in the description, not in the summary.
    descriptions = {r["id"]: r["title"] + "\n" + r["text"] for r in shipped_records()}
    assert all({"text", "editor"} <= words(descriptions[name]) for name, _, _ in results)


def test_search_query_words_split_and_lowered(tmp_path: Path) -> None:
    # The same words given as several arguments, in other case, rank the same packages.
    one = search_results(run_example("search.py", "Audio Editor", cwd=tmp_path))
    several = search_results(run_example("search.py", "audio", "editor", cwd=tmp_path))
    assert one == several
    # Stems join editor with edit and editing, which lifts a tracker just above it.
    assert "audacity" in [name for name, _, _ in one[:3]]


@pytest.mark.parametrize(
    "query, package, within",
    [
        # Many short descriptions mention vim; its own long one still makes the first page.
        ("vim", "vim", 10),
        ("vi improved", "vim", 1),
        ("gnu emacs", "emacs", 1),
        ("c compiler", "gcc", 2),
        ("curl", "curl", 1),
    ],
)
def test_search_finds_well_known_packages(tmp_path: Path, query: str, package: str, within: int) -> None:
    results = search_results(run_example("search.py", query, cwd=tmp_path))
    assert package in [name for name, _, _ in results[:within]]


def test_search_without_matches(tmp_path: Path) -> None:
    output = run_example("search.py", "qqqzzzxxy", cwd=tmp_path)
    assert "no package description contains a query word" in output


@pytest.mark.parametrize(
    "count, message",
    [
        ("0", "-n must be at least 1, not 0"),
        ("-3", "-n must be at least 1, not -3"),
        ("three", "argument -n: invalid int value: 'three'"),
    ],
)
def test_search_rejects_a_bad_result_count(tmp_path: Path, count: str, message: str) -> None:
    # A usage error from argparse, not a claim about the packages.
    result = run_script("search.py", "-n", count, "text editor", cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert f"search.py: error: {message}" in result.stderr


EXPECTED_OUTPUT = [
    (
        "tfidf.py",
        [
            r"TFIDF fitted on 3000 packages, \d+ distinct words",
            r"idf\['the'\] = 0\.\d+ +\(in \d+ documents\)",
            r"idf\['hexadecimal'\] = [3-9]\.\d+",
            r"query 'hexadecimal editor':\n  0\.\d+  \S+",
        ],
    ),
    (
        "bm25_variants.py",
        [
            r"BM25\(k=1\.2, b=0\.75\)\s+\S+ \(\d",
            r"BM11\(k=1\.2\)\s+\S+ \(\d",
            r"BM15\(k=1\.2\)\s+\S+ \(\d",
            r"BM25L\(k=1\.2, b=0\.75, delta=0\.5\)\s+\S+ \(\d",
            r"BM25Plus\(k=1\.2, b=0\.75, delta=1\.0\)\s+\S+ \(\d",
            r"bm25\.k = 1\.2, bm25\.b = 0\.75",
        ],
    ),
    ("bm25t.py", [r"BM25T fitted on 3000 packages", r"editor\s+\d+\s+\d+\.\d+\s+\d+\.\d+\s+same"]),
    (
        "bm25f_records.py",
        [
            r"BM25F fitted on 3000 packages, 2 fields",
            r"w=\[3\.0, 1\.0\]",
            r"'partition editor':\n +\d+\.\d+ +gparted-common ",
        ],
    ),
    (
        "save_load.py",
        [
            r"model file keys: \['k', 'b', 'dl', 'avgdl', 'doc_n', 'freq', 'df', 'tf', 'idf'\]",
            r"identical parameters: True; identical scores for every document: True",
            r"identical corpus: True",
        ],
    ),
]


@pytest.mark.parametrize("script, patterns", EXPECTED_OUTPUT, ids=[script for script, _ in EXPECTED_OUTPUT])
def test_model_family_examples(tmp_path: Path, script: str, patterns: list[str]) -> None:
    output = run_example(script, cwd=tmp_path)
    for pattern in patterns:
        assert re.search(pattern, output), f"{script}: no match for {pattern!r} in:\n{output}"
    assert "DIFFERENT" not in output
    assert not re.search(r"\bnan\b", output, re.IGNORECASE)
