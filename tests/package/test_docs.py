"""The examples in the package's docstrings run and give what they show."""

import doctest
import importlib
import pkgutil

import pytest

import kestrix

# Every module of the package, so that examples added anywhere are run (but not __main__,
# which runs the command when imported).
MODULES = ["kestrix"] + [
    f"kestrix.{info.name}" for info in pkgutil.iter_modules(kestrix.__path__) if info.name != "__main__"
]
# Their examples convert to and from _kestrix.Tensor, and _kestrix is a CPython 3.13 module.
NEED_KESTRIX = {"kestrix._arrays"}


def examples(module):
    return sum(len(test.examples) for test in doctest.DocTestFinder().find(module))


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name):
    if name in NEED_KESTRIX:
        pytest.importorskip("_kestrix")
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0


@pytest.mark.parametrize("name", ["kestrix", "kestrix._arrays", "kestrix._canny", "kestrix._discover", "kestrix._stages"])
def test_documented_modules_have_examples(name):
    # Examples that went missing would pass the test above without running anything.
    assert examples(importlib.import_module(name)) > 0
