#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), then runs every test: the C++ suite through
# CTest and the Python suite through pytest, then both again against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (scripts/sanitize.sh). Exits non-zero
# when any test fails or any sanitizer reports.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIX_BUILD_MODULE=OFF >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

python -m pytest

scripts/sanitize.sh --python
