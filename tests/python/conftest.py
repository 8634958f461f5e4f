"""The tests of _kestrix, a CPython 3.13 module: elsewhere there is nothing to test."""

import importlib.util
import sys

if importlib.util.find_spec("_kestrix") is None:
    collect_ignore_glob = ["test_*.py"]


def pytest_report_header():
    if importlib.util.find_spec("_kestrix") is None:
        return f"tests/python not collected: _kestrix is a CPython 3.13 module, this is {sys.version.split()[0]}"
    return None
