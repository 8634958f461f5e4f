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

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir build/sanitize --output-on-failure -j2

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
    # would stop every window test in third-party code.
    # LeakSanitizer's stop-the-world tracer itself now and then dies with SIGSEGV at a
    # process's exit ("Tracer caught signal 11"), a known fault of the runtime, not a
    # finding. It can strike any interpreter a test starts, or the test run's own, and a
    # failed test need not show the child's output. So each process writes its sanitizer
    # reports to a file of its own: a run whose reports hold that fault and no finding
    # runs its failed tests once more (every test, if only the run's own interpreter was
    # struck). A finding in any process fails the run at once, as does a second fault.
    log=build/sanitize/pytest.log
    reports=build/sanitize/reports
    run_python_tests() {
        rm -rf "$reports" && mkdir -p "$reports"
        LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
        PYTHONMALLOC=malloc \
        LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0" \
        ASAN_OPTIONS="$ASAN_OPTIONS:detect_stack_use_after_return=0:intercept_strndup=0:log_path=$PWD/$reports/asan" \
        UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$PWD/$reports/ubsan" \
        KESTRIX_SANITIZED=1 \
        PYTHONPATH="$PWD/$site" \
            python -m pytest -q -o cache_dir=build/sanitize/pytest-cache "$@" 2>&1 | tee "$log"
    }
    # Prints every report; fails if one of them is a finding rather than the tracer's fault.
    no_findings() {
        local report
        for report in "$reports"/*; do
            [ -e "$report" ] && { echo "== $report"; cat "$report"; }
        done
        ! grep -qsE 'ERROR: (LeakSanitizer: detected|AddressSanitizer)|runtime error:' "$reports"/*
    }
    status=0
    run_python_tests || status=$?
    no_findings || exit 1
    if [ "$status" -ne 0 ]; then
        grep -qs 'LeakSanitizer has encountered a fatal error' "$reports"/* || exit "$status"
        echo "sanitize: LeakSanitizer's tracer died as a process exited; the failed tests run once more"
        status=0
        run_python_tests --last-failed --last-failed-no-failures all || status=$?
        no_findings || exit 1
        exit "$status"
    fi
fi
