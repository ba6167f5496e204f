"""README.md's Python blocks run as written, in order, in one fresh
interpreter, and print what their comments say they print."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PRINT_WITH_COMMENT = re.compile(r"^(\s*)print\((.*)\)\s+#\s*(.+)$")

# Checks a printed value against the comment beside it (whole, or up to ": "
# or " (" where an explanation follows): an expression must equal the value,
# and a claim with "..." must match its repr, "..." standing for the rest of
# a number, or a whole one;
# a comment that is neither only describes.
PRELUDE = '''
import re as _re
import warnings as _warnings

def _said(value, comment, names):
    checkable = []
    for claim in (comment, comment.split(": ")[0], comment.split(" (")[0]):
        if "..." in claim:  # never Python's Ellipsis here
            pattern = r"[^\\[\\](),\\s]*".join(_re.escape(part) for part in claim.split("..."))
            if _re.fullmatch(pattern, repr(value)):
                return
        else:
            try:
                with _warnings.catch_warnings():
                    _warnings.simplefilter("ignore")
                    expected = eval(claim, names)
            except Exception:
                continue
            if value == expected:
                return
        checkable.append(claim)
    assert not checkable, f"printed {value!r}, the comment says {checkable[-1]}"
'''


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def checked(block):
    lines = []
    for line in block.splitlines():
        match = PRINT_WITH_COMMENT.match(line)
        if match:
            indent, expression, comment = match.groups()
            line = (f"{indent}_value = ({expression}); print(_value); "
                    f"_said(_value, {comment.strip()!r}, globals())")
        lines.append(line)
    return "\n".join(lines)


def test_the_checker_catches_a_wrong_comment(tmp_path):
    script = tmp_path / "wrong.py"
    script.write_text(PRELUDE + checked("print([1, 2])  # [2, 1]") + "\n")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode != 0 and "the comment says [2, 1]" in done.stderr


# One block starts a Dask cluster of worker processes. The script runs as a
# notebook's cells do, from a main module without a file: a spawned worker
# re-runs a main module that has one, and would run the blocks after the
# cluster's a second time, racing this process over the files they save.
RUN_WITHOUT_MAIN_FILE = "exec(compile(open('readme.py', encoding='utf-8').read(), 'readme.py', 'exec'))"


@pytest.mark.dask_processes
def test_every_python_block_runs_in_order(tmp_path):
    blocks = python_blocks((ROOT / "README.md").read_text(encoding="utf-8"))
    assert blocks, "README.md has no Python blocks"
    script = tmp_path / "readme.py"
    script.write_text(PRELUDE + "\n\n".join(checked(block) for block in blocks) + "\n", encoding="utf-8")
    # Blocks that read data find the shipped sample where README says it is.
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    done = subprocess.run([sys.executable, "-c", RUN_WITHOUT_MAIN_FILE], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-6000:]
