#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html: sets up first (scripts/setup.sh),
# then the documentation tools (docs/requirements.txt into .venv, and Debian's chromium
# and graphviz), then Sphinx with warnings as errors and the gallery executed.
#   scripts/docs.sh           build
#   scripts/docs.sh --check   build, then open pages in headless Chromium (docs/check_pages.py)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

apt_packages=(
    chromium chromium-driver   # the browser check of the built pages
    graphviz                   # the architecture page's diagram
)
scripts/apt-install.sh "${apt_packages[@]}"

requirements=$(sha256sum docs/requirements.txt | cut -d' ' -f1)
if [ "$(cat .venv/.docs-stamp 2>/dev/null)" != "$requirements" ]; then
    echo "docs: installing the documentation tools"
    .venv/bin/python -m pip install -q -r docs/requirements.txt
    echo "$requirements" > .venv/.docs-stamp
fi

# The figures are drawn off screen. Every page is read anew (-E) so that each build reports
# every warning, and the gallery's generated pages too, so a removed example leaves nothing.
export MPLBACKEND=Agg
rm -rf docs/auto_examples
.venv/bin/python -m sphinx -b html -E -W --keep-going -q docs docs/_build/html
echo "docs: built docs/_build/html/index.html"

if [ "${1:-}" = "--check" ]; then
    .venv/bin/python docs/check_pages.py docs/_build/html
fi
