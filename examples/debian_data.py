"""Shared helpers for the examples: the shipped Debian corpus and a tokeniser."""

from __future__ import annotations

import gzip
import json
import re
from pathlib import Path
from typing import Dict, List

DATA_FILE = Path(__file__).resolve().parent / "data" / "debian_descriptions.jsonl.gz"

_WORD = re.compile(r"[^\W_]+")


def tokenize(text: str) -> List[str]:
    """Lower-case, then keep runs of letters and digits."""
    return _WORD.findall(text.lower())


def load_packages() -> List[Dict[str, str]]:
    """Read the shipped package descriptions: one record per package with "id", "title", "text"."""
    packages: List[Dict[str, str]] = []
    with gzip.open(DATA_FILE, "rt", encoding="utf-8") as lines:
        for line in lines:
            record = json.loads(line)
            packages.append({"id": record["id"], "title": record["title"], "text": record["text"]})
    return packages
