#!/usr/bin/env bash
# Regenerates rankvane.pyi from the importable (built and installed) module.
#
#   bash tools/generate_stub.sh [OUTPUT]     (default: rankvane.pyi at the repo root)
#
# Needs pybind11-stubgen and mypy (pip install pybind11-stubgen mypy); the
# result must pass mypy --strict.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=${PYTHON:-python3}
out=${1:-$root/rankvane.pyi}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Run from the temporary directory so a stray rankvane*.so in the work tree
# cannot shadow the installed module.
(cd "$tmp" && "$py" -m pybind11_stubgen rankvane -o "$tmp/raw" --exit-code >/dev/null)
"$py" "$root/tools/tidy_stub.py" "$tmp/raw/rankvane.pyi" "$out"
"$py" -m mypy --strict --no-incremental --cache-dir=/dev/null "$out"
echo "wrote $out"
