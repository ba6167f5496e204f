"""Draw the shipped sample debian_descriptions.jsonl.gz from the full file.

    python examples/data/make_sample.py path/to/full/debian_descriptions.jsonl.gz

The full file holds every package description of Debian 12 "bookworm" (main),
one JSON object a line, in alphabetical order of package name. The sample keeps
the WELL_KNOWN packages plus a uniform draw with a fixed seed from all the
others, SIZE records in all, and writes their lines unchanged and in their
original order next to this script (or to --output).
"""

from __future__ import annotations

import argparse
import gzip
import json
import random
from pathlib import Path
from typing import List

SIZE = 3000
SEED = 20230610  # the day Debian 12 was released; any fixed value makes the draw repeatable

# Packages a newcomer is likely to look for by name. A uniform draw of 3,000 of
# the 63,905 descriptions would miss each of them with a chance of about 95%.
WELL_KNOWN = [
    "vim",
    "emacs",
    "nano",
    "git",
    "gcc",
    "make",
    "python3",
    "nginx",
    "apache2",
    "curl",
    "openssh-client",
    "firefox-esr",
    "gimp",
    "vlc",
    "audacity",
]

OUTPUT = Path(__file__).resolve().parent / "debian_descriptions.jsonl.gz"


def main(argv: List[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Draw the example sample from the full Debian descriptions file.")
    parser.add_argument("full", type=Path, help="the full debian_descriptions.jsonl.gz")
    parser.add_argument("-o", "--output", type=Path, default=OUTPUT, help=f"where to write the sample (default: {OUTPUT})")
    args = parser.parse_args(argv)

    # Bytes, split on "\n" only, so every kept line is copied exactly as it was.
    with gzip.open(args.full, "rb") as full:
        lines = [line.rstrip(b"\n") for line in full]
    position = {json.loads(line)["id"]: i for i, line in enumerate(lines)}
    missing = [name for name in WELL_KNOWN if name not in position]
    if missing:
        parser.error(f"{args.full} lacks {', '.join(missing)}")

    chosen = {position[name] for name in WELL_KNOWN}
    others = [i for i in range(len(lines)) if i not in chosen]
    chosen.update(random.Random(SEED).sample(others, SIZE - len(chosen)))

    # mtime=0 and no file name in the header, so the same draw gives the same bytes.
    with open(args.output, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as out:
        for i in sorted(chosen):
            out.write(lines[i] + b"\n")
    print(f"{len(chosen)} of {len(lines)} records, {args.output.stat().st_size:,} bytes -> {args.output}")


if __name__ == "__main__":
    main()
