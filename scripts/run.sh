#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), then runs the main job: the edge maps of the
# sample folder examples/images/ by the kestrix command into out/edge-maps/, a sheet of
# every image beside its edges in out/overview.png, and the detector's stages on the
# bundled sample image as PNGs in out/ (examples/edge_detect.py). The set-up draws the
# large image of the folder, which the repository does not keep. Extra arguments go to
# the stages example (see: scripts/run.sh --help), e.g. --show to look at the stages in
# windows.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python examples/make_images.py
.venv/bin/kestrix edges examples/images --out out/edge-maps --overwrite
.venv/bin/python examples/overview.py examples/images out/edge-maps out/overview.png
exec .venv/bin/python examples/edge_detect.py "$@"
