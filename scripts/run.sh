#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), then runs the edge detector on the bundled
# sample image, writing each stage as a PNG into out/. Extra arguments go to the example
# (see: scripts/run.sh --help), e.g. --show to look at the stages in windows.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec .venv/bin/python examples/edge_detect.py "$@"
