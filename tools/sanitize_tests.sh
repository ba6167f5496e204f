#!/usr/bin/env bash
# Builds rankvane with AddressSanitizer and UndefinedBehaviorSanitizer into a
# private directory (the normally installed module is left alone), runs the
# whole test suite against that build, then runs the leak check. The suite
# includes the fuzz tests (tests/test_fuzz.py for values and model files,
# tests/test_index_file_fuzz.py for index files, read and mapped), kept to a
# few seconds by the quick hypothesis profile.
#
#   bash tools/sanitize_tests.sh [extra pytest args]
#
# Environment:
#   PYTHON                 interpreter to use (default: python3)
#   HYPOTHESIS_PROFILE     hypothesis profile for the suite (default: quick)
#   RANKVANE_ANALYZER_FUZZ_EXAMPLES  examples of the analyzer's fuzz test (default: 400)
#   RANKVANE_LEAK_ROUNDS   rounds of the RSS leak loop (default: 200)
#   RANKVANE_LSAN_ROUNDS   rounds of the loop under LeakSanitizer (default: 40)
#   RANKVANE_SANITIZE_REUSE  non-empty: reuse build/sanitize-site if it exists
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
py=${PYTHON:-python3}
# The interpreter itself, not a wrapper script (pyenv shims are bash): the
# sanitizer runtime is preloaded into python processes only.
py=$("$py" -c 'import sys; print(sys.executable)')
site="$root/build/sanitize-site"
start=$SECONDS

step() { printf '\n=== %s\n' "$*"; }

step "building the sanitizer variant into $site"
build_opts=()
# Reuse the environment's build backend when it has one (faster, works offline);
# otherwise let pip fetch it into an isolated build environment.
if "$py" -c 'import scikit_build_core, pybind11' 2>/dev/null; then
    build_opts+=(--no-build-isolation)
fi
if [ -n "${RANKVANE_SANITIZE_REUSE:-}" ] && [ -d "$site" ]; then
    echo "RANKVANE_SANITIZE_REUSE set: keeping the existing build"
else
    rm -rf "$site"
    "$py" -m pip install -q --no-deps "${build_opts[@]}" --target "$site" \
        -Ccmake.define.RANKVANE_SANITIZE=ON \
        -Ccmake.define.RANKVANE_CORE_TESTS=ON \
        -Cbuild-dir=build/sanitize \
        .
fi

asan=$(gcc -print-file-name=libasan.so)
if [ ! -e "$asan" ]; then
    echo "libasan.so not found (gcc -print-file-name=libasan.so gave '$asan')" >&2
    exit 1
fi
# The interpreter is not instrumented, so the ASan runtime must be loaded
# before anything else; the UBSan runtime comes in as a dependency of the
# module. libstdc++ is preloaded too: ASan resolves the real __cxa_throw when
# it starts, and without it every C++ throw ends in a CHECK failure.
libstdcxx=$(gcc -print-file-name=libstdc++.so.6)
# pytest captures file descriptor 2, and a sanitizer report printed there is
# lost when the process aborts: reports go to files shown on failure.
reports=$(mktemp -d)
san=(env "LD_PRELOAD=$asan $libstdcxx"
     "PYTHONPATH=$site${PYTHONPATH:+:$PYTHONPATH}"
     PYTHONMALLOC=malloc  # plain malloc lets ASan see Python object buffers too
     "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
     "HYPOTHESIS_PROFILE=${HYPOTHESIS_PROFILE:-quick}"
     # The analyzer's fuzz test digs deeper here than in the normal suite;
     # the model and index-file fuzzers keep the quick profile's counts.
     "RANKVANE_ANALYZER_FUZZ_EXAMPLES=${RANKVANE_ANALYZER_FUZZ_EXAMPLES:-400}"
     # A dense document count of a million makes Python floats by the
     # million per query, minutes under the runtime, through no other path.
     "RANKVANE_FUZZ_DENSE_LIMIT=${RANKVANE_FUZZ_DENSE_LIMIT:-10000}")
show_reports() {
    local f
    for f in "$reports"/*; do
        [ -e "$f" ] || continue
        echo "--- $f" >&2
        cat "$f" >&2
    done
}

where=$("${san[@]}" ASAN_OPTIONS=detect_leaks=0 "$py" -c 'import rankvane; print(rankvane.__file__)')
case "$where" in
    "$site"/*) echo "using $where" ;;
    *) echo "sanitizer build not picked up: rankvane comes from $where" >&2; exit 1 ;;
esac
if ! ldd "$where" | grep libasan >/dev/null; then  # no -q: an early exit would SIGPIPE ldd under pipefail
    echo "$where is not linked against libasan: RANKVANE_SANITIZE had no effect" >&2
    exit 1
fi

step "the core on its own, without Python, under ASan+UBSan"
if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 build/sanitize/rankvane_core_test; then
    echo "FAIL: core test under ASan+UBSan" >&2
    exit 1
fi

step "test suite under ASan+UBSan (leak detection off: the interpreter itself never frees everything)"
suite_start=$SECONDS
# -p no:cacheprovider: nothing written into the work tree. Tests that start
# Dask worker processes are left out (the workers would inherit the preload),
# and so are those that limit the address space the runtime needs, and the
# stub's checks, which run mypy and the stub generator and no module code
# the rest of the suite does not. The framework retrievers' tests are left out
# too: they are Python over the same model calls the rest of the suite makes,
# and importing the frameworks under the preloaded runtime costs minutes. So
# are the sharded filter's checks (client_glue): numpy on the client over
# each shard's filtered top-n, which tests/test_allow.py runs here.
# With pytest-xdist, one worker per core.
parallel=()
if "$py" -c 'import xdist' 2>/dev/null; then
    parallel=(-n "$(nproc)")
fi
if ! "${san[@]}" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:log_path=$reports/asan \
    "$py" -m pytest -q -p no:cacheprovider "${parallel[@]}" -m 'not dask_processes and not address_limit and not client_glue' \
    --ignore=tests/test_stub.py --ignore-glob='tests/test_integrations_*.py' "$@"; then
    show_reports
    echo "FAIL: test suite under ASan+UBSan" >&2
    exit 1
fi
# What remains logged after a pass are warnings, such as allocations too
# large to satisfy that were returned to the caller as MemoryError.
echo "sanitizer warnings logged: $(cat "$reports"/* 2>/dev/null | grep -c WARNING || true) (in $reports)"
suite_time=$((SECONDS - suite_start))

step "leak check: fit, score, save and load in a loop for every class"
leak_start=$SECONDS
rounds=${RANKVANE_LEAK_ROUNDS:-200}
# 1. The optimised build as users get it, when it is installed: RSS and the
#    interpreter's block count must stay flat.
if (cd /tmp && "$py" -c 'import rankvane') 2>/dev/null; then
    (cd /tmp && "$py" "$root/tools/leak_check.py" --rounds "$rounds")
else
    echo "optimised build not installed: RSS loop skipped"
fi
# 2. Under LeakSanitizer. The interpreter leaves plenty unreachable at exit
#    on its own, so only leaks allocated from module code count, and they
#    must not grow with the number of rounds: a short and a long run must
#    report the same.
lsan_dir=$(mktemp -d)
lsan_run() {  # rounds -> prints "reports bytes" of module leaks
    local n=$1 total_reports=0 total_bytes=0 f found_reports found_bytes
    # The exit status carries LeakSanitizer's verdict on the whole process,
    # which includes the interpreter's own leftovers: judge by the output.
    "${san[@]}" ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:log_path="$lsan_dir/r$n" \
        "$py" "$root/tools/leak_check.py" --rounds "$n" >"$lsan_dir/out$n" 2>&1 || true
    cat "$lsan_dir/out$n" >&2
    if ! grep -q '^leak loop:' "$lsan_dir/out$n" \
        || grep -qs -e 'ERROR: AddressSanitizer' -e 'runtime error' "$lsan_dir/r$n".* "$reports"/*; then
        grep -hs -A30 -e 'ERROR: AddressSanitizer' -e 'runtime error' "$lsan_dir/r$n".* "$reports"/* >&2 || true
        echo "FAIL: the leak loop did not run cleanly under ASan" >&2
        return 1
    fi
    for f in "$lsan_dir/r$n".*; do
        [ -e "$f" ] || continue
        read -r found_reports found_bytes < <("$py" "$root/tools/leak_check.py" --filter-lsan "$f")
        total_reports=$((total_reports + found_reports))
        total_bytes=$((total_bytes + found_bytes))
    done
    echo "$total_reports $total_bytes" >"$lsan_dir/count$n"
}
lsan_rounds=${RANKVANE_LSAN_ROUNDS:-40}
lsan_run 2
lsan_run "$lsan_rounds"
read -r short_reports short_bytes <"$lsan_dir/count2"
read -r long_reports long_bytes <"$lsan_dir/count$lsan_rounds"
echo "LeakSanitizer, leaks from module code: 2 rounds: $short_reports reports, $short_bytes bytes;" \
     "$lsan_rounds rounds: $long_reports reports, $long_bytes bytes"
if [ "$long_bytes" -gt "$short_bytes" ]; then
    echo "FAIL: module leaks grow with the number of rounds; reports in $lsan_dir" >&2
    exit 1
fi
leak_time=$((SECONDS - leak_start))

step "summary"
echo "sanitizer build: ok"
echo "test suite under ASan+UBSan: passed (${suite_time}s)"
echo "leak check (RSS and allocated blocks flat, module leaks under LSan do not grow): passed (${leak_time}s)"
echo "total: $((SECONDS - start))s"
