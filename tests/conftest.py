"""The tests of _kestrix (tests/python) need it, and it is a CPython 3.13 module: on other
versions they are not collected, and the header of the run says so."""

import importlib.util
import sys

HAS_KESTRIX = importlib.util.find_spec("_kestrix") is not None

if not HAS_KESTRIX:
    collect_ignore_glob = ["python/test_*.py"]


def pytest_report_header():
    if not HAS_KESTRIX:
        return f"tests/python not collected: _kestrix is a CPython 3.13 module, this is Python {sys.version.split()[0]}"
    return None
