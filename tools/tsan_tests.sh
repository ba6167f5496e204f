#!/usr/bin/env bash
# Builds rankvane with ThreadSanitizer into a private directory (the normally
# installed module is left alone), runs the core's racing threads (every
# top-n strategy against updates) and the threads test against it. Any
# ThreadSanitizer report fails the run.
#
#   bash tools/tsan_tests.sh [extra pytest args]
#
# Environment:
#   PYTHON               interpreter to use (default: python3)
#   RANKVANE_TSAN_REUSE  non-empty: reuse build/tsan-site if it exists
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
py=${PYTHON:-python3}
# The interpreter itself, not a wrapper script (pyenv shims are bash, and bash
# under a preloaded TSan runtime crashes): the runtime goes into python only.
py=$("$py" -c 'import sys; print(sys.executable)')
site="$root/build/tsan-site"
start=$SECONDS

step() { printf '\n=== %s\n' "$*"; }

step "building the ThreadSanitizer variant into $site"
build_opts=()
# Reuse the environment's build backend when it has one (faster, works offline).
if "$py" -c 'import scikit_build_core, pybind11' 2>/dev/null; then
    build_opts+=(--no-build-isolation)
fi
if [ -n "${RANKVANE_TSAN_REUSE:-}" ] && [ -d "$site" ]; then
    echo "RANKVANE_TSAN_REUSE set: keeping the existing build"
else
    rm -rf "$site"
    "$py" -m pip install -q --no-deps "${build_opts[@]}" --target "$site" \
        -Ccmake.define.RANKVANE_TSAN=ON \
        -Ccmake.define.RANKVANE_CORE_TESTS=ON \
        -Cbuild-dir=build/tsan \
        .
fi
build_time=$((SECONDS - start))

tsan=$(gcc -print-file-name=libtsan.so)
if [ ! -e "$tsan" ]; then
    echo "libtsan.so not found (gcc -print-file-name=libtsan.so gave '$tsan')" >&2
    exit 1
fi
reports=$(mktemp -d)
show_reports() {
    local f
    for f in "$reports"/*; do
        [ -e "$f" ] || continue
        echo "--- $f" >&2
        cat "$f" >&2
    done
}
# The interpreter is not instrumented, so the runtime must be preloaded.
# Plain malloc lets TSan see every allocation of Python objects that module
# code reads. Reports go to files: pytest captures file descriptor 2.
# halt_on_error: the first report ends the process, so it cannot pass.
tsan_env=(env "LD_PRELOAD=$tsan"
          "PYTHONPATH=$site${PYTHONPATH:+:$PYTHONPATH}"
          PYTHONMALLOC=malloc
          "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=4:log_path=$reports/tsan")

# gcc 12's TSan runtime expects the address space layout of older kernels;
# with the high mmap randomisation of recent ones it can stop at start with
# "unexpected memory mapping". Find a way to start that works here: as it is,
# without address randomisation, or with less mmap randomisation.
launch=()
probe() {  # launcher words... -> 0 when python starts under TSan and imports the module
    "$@" "${tsan_env[@]}" "$py" -c 'import rankvane, rankvane_ext, threading; print(rankvane.__file__)' \
        >"$reports/probe.out" 2>&1
}
if probe; then
    launch=()
elif command -v setarch >/dev/null && probe setarch "$(uname -m)" -R; then
    launch=(setarch "$(uname -m)" -R)
    echo "TSan needs address randomisation off here: running under setarch -R"
elif [ -w /proc/sys/vm/mmap_rnd_bits ] && rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits) \
        && trap 'echo "$rnd_bits" >/proc/sys/vm/mmap_rnd_bits' EXIT \
        && echo 28 >/proc/sys/vm/mmap_rnd_bits && probe; then
    echo "TSan needs less mmap randomisation here: vm.mmap_rnd_bits lowered from $rnd_bits to 28 for this run"
else
    cat "$reports/probe.out" >&2
    echo "FAIL: python does not start under ThreadSanitizer" >&2
    exit 1
fi
where=$(tail -n 1 "$reports/probe.out")
rm -f "$reports"/probe.out "$reports"/tsan.*
case "$where" in
    "$site"/*) echo "using $where" ;;
    *) echo "TSan build not picked up: rankvane comes from $where" >&2; exit 1 ;;
esac
if ! ldd "$where" | grep libtsan >/dev/null; then  # no -q: an early exit would SIGPIPE ldd under pipefail
    echo "$where is not linked against libtsan: RANKVANE_TSAN had no effect" >&2
    exit 1
fi

step "the core's racing threads under ThreadSanitizer"
core_start=$SECONDS
status=0
"${launch[@]}" env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=4:log_path=$reports/tsan" \
    build/tsan/rankvane_core_test race || status=$?
if [ "$status" -ne 0 ] || grep -qs 'ThreadSanitizer' "$reports"/*; then
    show_reports
    echo "FAIL: core race test under ThreadSanitizer (exit status $status)" >&2
    exit 1
fi
core_time=$((SECONDS - core_start))

step "threads test under ThreadSanitizer"
test_start=$SECONDS
# -p no:cacheprovider: nothing written into the work tree.
status=0
"${launch[@]}" "${tsan_env[@]}" "$py" -m pytest -q -p no:cacheprovider tests/test_threads.py "$@" || status=$?
# A report that did not stop the process (one raised at exit, say) still fails.
if [ "$status" -ne 0 ] || grep -qs 'ThreadSanitizer' "$reports"/*; then
    show_reports
    echo "FAIL: threads test under ThreadSanitizer (exit status $status)" >&2
    exit 1
fi
test_time=$((SECONDS - test_start))

step "summary"
echo "ThreadSanitizer build: ok (${build_time}s)"
echo "core race test under ThreadSanitizer: passed, no report (${core_time}s)"
echo "threads test under ThreadSanitizer: passed, no report (${test_time}s)"
echo "total: $((SECONDS - start))s"
