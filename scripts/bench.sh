#!/usr/bin/env bash
# Sets everything up, then runs the benchmarks: bench/run.py (the module's calls against
# OpenCV and scikit-image on one thread) and bench/canny.py (kestrix.canny against the same
# peers, one thread and the default threads, and the chart bench/results.png). The peers
# live in their own environment, .venv-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

if [ ! -x .venv-bench/bin/python ]; then
    .venv/bin/python -c 'import sys; print(sys.base_prefix)' >/dev/null
    "$(.venv/bin/python -c 'import sys, os; print(os.path.join(sys.base_prefix, "bin", "python3.13"))')" -m venv .venv-bench
fi
stamp=$(sha256sum bench/requirements.txt | cut -d' ' -f1)
if [ "$(cat .venv-bench/.requirements-stamp 2>/dev/null)" != "$stamp" ]; then
    .venv-bench/bin/python -m pip install -q -r bench/requirements.txt
    echo "$stamp" > .venv-bench/.requirements-stamp
fi
.venv/bin/python bench/run.py
.venv/bin/python bench/canny.py
