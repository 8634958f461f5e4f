#!/usr/bin/env bash
# Sets everything up, then runs the benchmarks: the module's calls against OpenCV and
# scikit-image on one thread (bench/run.py); kestrix.canny against the same peers, one
# thread and the default threads, with the chart bench/results.png (bench/canny.py); the
# package's boundary (bench/package.py); and the folder command (bench/batch.py). The
# peers live in their own environment, .venv-bench.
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
# The detector against OpenCV and scikit-image, and its chart.
.venv/bin/python bench/canny.py
# The package: boundary costs, threads, agreement with OpenCV's edges, the example at 12 MP.
.venv/bin/python bench/package.py
# Folders of images: the kestrix command locally and on Dask against an OpenCV process pool.
.venv/bin/python bench/batch.py
# Images larger than memory: Dask arrays and zarr stores against the same work in memory.
.venv/bin/python bench/chunked.py
# Start-up: import kestrix against import numpy, the command on one image against OpenCV.
.venv/bin/python bench/startup.py
