"""Tidy the raw pybind11-stubgen output for rankvane into the checked-in stub.

The model classes deliberately replace Base's set_tf, set_model, set_idf and
get_topk_docs with other parameter lists (the C++ members hide Base's rather
than override them). mypy reports each such replacement as a Liskov
violation, so exactly the lines mypy flags get a targeted
``# type: ignore[override]``; the signatures themselves are left as the
module reports them. Needs mypy.

    python tools/tidy_stub.py RAW_STUB OUT_STUB
"""

import ast
import os
import re
import sys

HEADER = (
    "# Type stub for the {module} extension module.\n"
    "# Generated from the built module by tools/generate_stub.sh; do not edit by hand.\n"
)


def _override_lines(path: str) -> set:
    """Lines that mypy flags as incompatible overrides."""
    from mypy import api

    # rankvane_ext's stub names rankvane's classes: let mypy find rankvane.pyi.
    os.environ["MYPYPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out, _, _ = api.run(
        ["--strict", "--no-incremental", "--cache-dir=/dev/null", path]
    )
    return {
        int(m.group(1))
        for m in re.finditer(r"^[^:\n]+:(\d+): error: .*\[override\]$", out, re.M)
    }


def _bare_generics(path: str) -> None:
    """A bare `list` result (the list a corpus file holds, elements unchecked)
    becomes list[typing.Any], which mypy --strict accepts."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    fixed = re.sub(r"\) -> list:", ") -> list[typing.Any]:", text)
    if fixed != text and not re.search(r"^import typing$", fixed, re.M):
        fixed = fixed.replace("from __future__ import annotations\n", "from __future__ import annotations\nimport typing\n", 1)
    with open(path, "w", encoding="utf-8") as f:
        f.write(fixed)


def tidy(path: str) -> str:
    _bare_generics(path)
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for n in _override_lines(path):
        line = lines[n - 1]
        assert line.lstrip().startswith("def ") and line.rstrip().endswith(":"), line
        lines[n - 1] = line.rstrip() + "  # type: ignore[override]"
    module = os.path.splitext(os.path.basename(path))[0]
    return HEADER.format(module=module) + "\n".join(lines) + "\n"


def main() -> None:
    raw, out = sys.argv[1], sys.argv[2]
    text = tidy(raw)
    ast.parse(text)
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
