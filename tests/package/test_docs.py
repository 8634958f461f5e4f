"""The examples in the package's docstrings run and give what they show."""

import doctest

import pytest

from kestrix import _arrays, _canny, _discover, _stages


@pytest.mark.parametrize("module", [_arrays, _canny, _discover, _stages])
def test_docstring_examples(module):
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0
    assert result.attempted > 0
