#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), then runs every test: the C++ suite through
# CTest, the Python suite through pytest, the type checks (mypy, stubtest), then the C++
# and Python suites again against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize.sh). Exits non-zero when any test fails or
# any sanitizer reports.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIX_BUILD_MODULE=OFF >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

python -m pytest

# Types: the package and the examples under mypy's strict mode, and the stubs of both
# extension modules checked against the built modules.
mypy --strict python/kestrix examples
python -m mypy.stubtest --allowlist tests/typing/stubtest-allowlist.txt _kestrix kestrix._native

# The documentation site: built with warnings as errors and the gallery executed, then the
# front page, a user-guide page and the gallery opened in headless Chromium.
scripts/docs.sh --check

scripts/sanitize.sh --python
scripts/tsan.sh
