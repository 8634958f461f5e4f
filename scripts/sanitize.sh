#!/usr/bin/env bash
# Builds the core, the module and the C++ tests with AddressSanitizer (leak detection
# on) and UndefinedBehaviorSanitizer, and runs the C++ tests under them. With --python
# it also runs the Python tests against that module, with the sanitizer runtime
# preloaded into the interpreter. Any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_SANITIZE=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" >/dev/null
cmake --build build/sanitize

# The runtime's record of dynamic TLS blocks (those of libraries loaded at run time, such
# as NumPy's OpenBLAS) guesses at glibc's block layout from the block's address, and
# with this glibc a block that lands 16 bytes past a page boundary gives a bogus range
# (google/sanitizers#1322): LeakSanitizer's tracer then dies with SIGSEGV as the process
# exits ("Tracer caught signal 11"), in about one Python run in five. Without that
# record the blocks are still scanned as heap memory reached from the thread's static
# TLS, so nothing is missed.
# Should the tracer still die, each process writes its sanitizer reports to a file of
# its own (a failed test need not show a child's output): a run whose reports hold that
# fault and no finding runs its failed tests once more. A finding in any process fails
# the run at once, as does a second fault.
reports=build/sanitize/reports
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0:log_path=$PWD/$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$PWD/$reports/ubsan"

# Prints every report; fails if one of them is a finding rather than the tracer's fault.
no_findings() {
    local report
    for report in "$reports"/*; do
        [ -e "$report" ] && { echo "== $report"; cat "$report"; }
    done
    ! grep -qsE 'ERROR: (LeakSanitizer: detected|AddressSanitizer)|runtime error:' "$reports"/*
}

# Runs the command "$1"; if only the tracer's fault failed it, runs it once more with the
# further arguments, which select the tests that failed.
run_watched() {
    local run=$1 status=0
    shift
    rm -rf "$reports" && mkdir -p "$reports"
    "$run" || status=$?
    no_findings || return 1
    [ "$status" -eq 0 ] && return 0
    grep -qs 'LeakSanitizer has encountered a fatal error' "$reports"/* || return "$status"
    echo "sanitize: LeakSanitizer's tracer died as a process exited; the failed tests run once more"
    rm -rf "$reports" && mkdir -p "$reports"
    status=0
    "$run" "$@" || status=$?
    no_findings || return 1
    return "$status"
}

run_cpp_tests() {
    ctest --test-dir build/sanitize --output-on-failure -j2 "$@"
}
run_watched run_cpp_tests --rerun-failed

if [ "${1:-}" = "--python" ]; then
    # The package as it would be installed, with the sanitised modules: every extension and
    # the package's Python files, ahead of the installed ones on the path.
    site=build/sanitize/site
    rm -rf "$site" && mkdir -p "$site/kestrix"
    cp python/kestrix/* "$site/kestrix/"
    cp build/sanitize/src/native/_*.so "$site/kestrix/"
    cp build/sanitize/src/bindings/_kestrix*.so "$site/"
    # The interpreter itself was not built with the sanitizer: its allocator is bypassed
    # so that every object is visible, and what it keeps until exit by design is listed
    # in the suppressions file. Qt's X11 keyboard library passes strndup a length past the
    # end of a buffer that does hold the terminating byte earlier; the strict strndup check
    # would stop every window test in third-party code. A run struck by the tracer's fault
    # as its own interpreter exits has no failed test: then every test runs again.
    run_python_tests() {
        LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
        PYTHONMALLOC=malloc \
        LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0" \
        ASAN_OPTIONS="$ASAN_OPTIONS:detect_stack_use_after_return=0:intercept_strndup=0" \
        KESTRIX_SANITIZED=1 \
        PYTHONPATH="$PWD/$site" \
            python -m pytest -q -o cache_dir=build/sanitize/pytest-cache "$@"
    }
    run_watched run_python_tests --last-failed --last-failed-no-failures all
fi
