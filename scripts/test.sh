#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), then runs every test: the C++ suite through
# CTest, the Python suite through pytest, the type checks (mypy, stubtest), the wheel
# (auditwheel), the package's suite again under the machine's Python 3.10-3.12
# (scripts/setup-other-python.sh), the documentation site, then the C++
# and Python suites again against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize.sh). Exits non-zero when any test fails or
# any sanitizer reports.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIX_BUILD_MODULE=OFF >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure -j2

python -m pytest

# Types: the package and the examples under mypy's strict mode, and the stubs of both
# extension modules checked against the built modules.
mypy --strict python/kestrix examples
python -m mypy.stubtest --allowlist tests/typing/stubtest-allowlist.txt _kestrix kestrix._native kestrix._files kestrix._tensors

# The wheel, described by auditwheel: its platform tag and the shared libraries outside
# the manylinux policy that a portable wheel would have to carry (docs/installing.rst).
rm -rf dist
python -m pip wheel -q --no-build-isolation --no-deps . -w dist/
auditwheel show dist/kestrix-*.whl

# The package on the machine's other Python (3.10-3.12): built and installed in a second
# environment, its tests run there; the tests of _kestrix, a CPython 3.13 module, skip.
status=0
other_python=$(scripts/setup-other-python.sh) || status=$?
if [ "$status" = 3 ]; then
    echo "test: no Python 3.10-3.12 on this machine; the package's tests on it are skipped" >&2
elif [ "$status" != 0 ]; then
    exit "$status"
else
    "$other_python" -m pytest -q -p no:cacheprovider
fi

# The documentation site: built with warnings as errors and the gallery executed, then the
# front page, a user-guide page and the gallery opened in headless Chromium.
scripts/docs.sh --check

scripts/sanitize.sh --python
scripts/tsan.sh
