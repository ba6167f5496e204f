#!/usr/bin/env bash
# Regenerates a module's stub from the importable (built and installed) module;
# the module is named by the output file (rankvane.pyi, rankvane_ext.pyi).
#
#   bash tools/generate_stub.sh [OUTPUT]     (default: rankvane.pyi at the repo root)
#
# Needs pybind11-stubgen and mypy (pip install pybind11-stubgen mypy); the
# result must pass mypy --strict.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=${PYTHON:-python3}
out=${1:-$root/rankvane.pyi}
module=$(basename "$out" .pyi)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Run from the temporary directory so a stray rankvane*.so in the work tree
# cannot shadow the installed module.
(cd "$tmp" && "$py" -m pybind11_stubgen "$module" -o "$tmp/raw" --exit-code >/dev/null)
"$py" "$root/tools/tidy_stub.py" "$tmp/raw/$module.pyi" "$out"
# rankvane_ext's stub names rankvane's classes: mypy reads rankvane.pyi beside it.
# A caller that runs mypy often (the tests) shares a cache through
# MYPY_CACHE_DIR; on its own the script writes no cache anywhere.
cache=(--no-incremental --cache-dir=/dev/null)
if [ -n "${MYPY_CACHE_DIR:-}" ]; then
    cache=()
fi
MYPYPATH="$root" "$py" -m mypy --strict "${cache[@]}" "$out"
echo "wrote $out"
