#!/usr/bin/env bash
# A second environment, .venv-other, on the machine's own Python between 3.10 and 3.12
# (the default python3 where it is one, else pyenv's or PATH's newest): the package
# installed there with its Dask extra and the test tools, to check that everything but
# _kestrix (a CPython 3.13 module) installs and works on it. Steps with nothing to do are
# skipped, as in scripts/setup.sh. Prints the interpreter's path; exits 3 when there is no
# such Python.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv-other
supported='import sys; sys.exit(not (3, 10) <= sys.version_info[:2] <= (3, 12))'

find_other_python() {
    local candidate
    for candidate in "$(command -v python3 2>/dev/null || true)" \
                     "$(pyenv which python3 2>/dev/null || true)" \
                     "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.1[210]*/bin/python3 \
                     "$(command -v python3.12 2>/dev/null || true)" \
                     "$(command -v python3.11 2>/dev/null || true)" \
                     "$(command -v python3.10 2>/dev/null || true)"; do
        [ -x "$candidate" ] || continue
        if "$candidate" -c "$supported" 2>/dev/null; then
            echo "$candidate"; return 0
        fi
    done
    return 1
}

if ! "$venv/bin/python" -c "$supported" 2>/dev/null; then
    python=$(find_other_python) || {
        echo "setup-other-python: no Python 3.10-3.12 on this machine" >&2
        exit 3
    }
    echo "setup-other-python: creating $venv with $python" >&2
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi

stamp() { sha256sum "$@" | sha256sum | cut -d' ' -f1; }

requirements=$(stamp requirements-dev.txt)
if [ "$(cat "$venv/.requirements-stamp" 2>/dev/null)" != "$requirements" ]; then
    echo "setup-other-python: installing the build and test tools" >&2
    "$venv/bin/python" -m pip install -q --upgrade pip >&2
    # The same tools as .venv's, less the type checkers, which run there.
    grep -vE '^(mypy|types-|auditwheel)' requirements-dev.txt | "$venv/bin/python" -m pip install -q -r /dev/stdin >&2
    echo "$requirements" > "$venv/.requirements-stamp"
fi

sources=$(stamp pyproject.toml $(git ls-files -co --exclude-standard -- CMakeLists.txt src python))
if [ "$(cat "$venv/.build-stamp" 2>/dev/null)" != "$sources" ]; then
    echo "setup-other-python: building and installing the package (with its Dask extra)" >&2
    "$venv/bin/python" -m pip install -q --no-build-isolation '.[dask]' >&2
    echo "$sources" > "$venv/.build-stamp"
fi
echo "$PWD/$venv/bin/python"
