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
    # finding: a test failed by that message alone is run once more. Any leak report or
    # other sanitizer finding still fails at once.
    log=build/sanitize/pytest.log
    run_python_tests() {
        LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
        PYTHONMALLOC=malloc \
        LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0" \
        ASAN_OPTIONS="$ASAN_OPTIONS:detect_stack_use_after_return=0:intercept_strndup=0" \
        KESTRIX_SANITIZED=1 \
        PYTHONPATH="$PWD/$site" \
            python -m pytest -p no:cacheprovider -q \
                --reruns 1 --only-rerun 'LeakSanitizer has encountered a fatal error' 2>&1 | tee "$log"
    }
    # The same fault can strike the test run's own interpreter as it exits, after every
    # test has passed; that check cannot be run again on its own, so the whole run is.
    tracer_fault_alone() {
        grep -q 'Tracer caught signal' "$log" &&
            ! grep -qE 'ERROR: (LeakSanitizer: detected|AddressSanitizer)|runtime error:' "$log" &&
            grep -qE '^[0-9]+ passed' "$log" && ! grep -qE '[0-9]+ (failed|errors?)\b' "$log"
    }
    if ! run_python_tests; then
        tracer_fault_alone || exit 1
        echo "sanitize: LeakSanitizer's tracer died as the tests' interpreter exited, every test having passed; running them once more"
        run_python_tests
    fi
fi
