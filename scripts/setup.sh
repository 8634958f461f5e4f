#!/usr/bin/env bash
# Brings a fresh Debian machine to the point where the module is built and importable:
# system packages, a Python 3.13 virtual environment in .venv, and the installed
# package. Every step is skipped when it has nothing to do, so it is cheap to re-run.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(
    g++ pkg-config
    ccache          # the test command compiles the same libraries for several builds
    libopencv-dev   # core, imgproc, imgcodecs, highgui and their CMake config
    libtiff-dev     # the floating-point colour TIFF files that OpenCV cannot read
    libxcb1-dev     # checking that an X display answers before opening a window
    libgtest-dev    # the C++ tests
    xvfb xauth x11-utils imagemagick  # a virtual screen to test windows, and screenshots of it
)
scripts/apt-install.sh "${apt_packages[@]}"

find_python313() {
    local candidate
    for candidate in "$(command -v python3.13 2>/dev/null || true)" \
                     "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 \
                     "$(command -v python3 2>/dev/null || true)"; do
        [ -x "$candidate" ] || continue
        if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
            echo "$candidate"; return 0
        fi
    done
    return 1
}

if ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
    python=$(find_python313) || {
        echo "setup: CPython 3.13 is required (python3.13 on PATH, or pyenv's 3.13); none was found." >&2
        exit 1
    }
    echo "setup: creating .venv with $python"
    rm -rf .venv
    "$python" -m venv .venv
fi

stamp() { sha256sum "$@" | sha256sum | cut -d' ' -f1; }

requirements=$(stamp requirements-dev.txt)
if [ "$(cat .venv/.requirements-stamp 2>/dev/null)" != "$requirements" ]; then
    echo "setup: installing Python requirements"
    .venv/bin/python -m pip install -q --upgrade pip
    .venv/bin/python -m pip install -q -r requirements-dev.txt
    echo "$requirements" > .venv/.requirements-stamp
fi

sources=$(stamp pyproject.toml $(git ls-files -co --exclude-standard -- CMakeLists.txt src python))
if [ "$(cat .venv/.build-stamp 2>/dev/null)" != "$sources" ]; then
    echo "setup: building and installing the modules and the package (with its Dask extra)"
    .venv/bin/python -m pip install -q --no-build-isolation '.[dask]'
    echo "$sources" > .venv/.build-stamp
fi
