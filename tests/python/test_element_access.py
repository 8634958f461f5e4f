"""Tensor.get and Tensor.set."""

import math

import pytest

import _kestrix as k


@pytest.fixture
def matrix():
    t = k.Tensor(2, 3)
    for i in range(2):
        for j in range(3):
            t.set(i, j, 10 * i + j)
    return t


def test_set_then_get_uses_row_major_offsets():
    t = k.Tensor(2, 3)
    t.set(1, 2, 7.5)
    assert t.get(1, 2) == 7.5
    assert repr(t).endswith(" 7.500000")  # flat offset 5 is the last element
    cube = k.Tensor(2, 3, 4)
    cube.set(1, 2, 3, 9)
    assert repr(cube).endswith(" 9.000000")
    assert cube.get(True, 0, 0) == 0.0


@pytest.mark.parametrize(
    ("value", "stored"),
    [(3, 3.0), (True, 1.0), (1e300, math.inf), (-1e300, -math.inf), (0.1, 0.10000000149011612)],
)
def test_set_converts_to_single_precision(matrix, value, stored):
    matrix.set(0, 0, value)
    assert matrix.get(0, 0) == stored


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda t: t.get(1), "Expected exactly 2 indices, got 1"),
        (lambda t: t.get(0, 0, 0), "Expected exactly 2 indices, got 3"),
        (lambda t: t.get(), "Expected exactly 2 indices, got 0"),
        (lambda t: t.set(0, 0), "Expected 2 indices + value, got 2"),
        (lambda t: t.set(0, 0, 0, 0), "Expected 2 indices + value, got 4"),
        (lambda t: t.get(0, 1.0), "All indices must be int"),
        (lambda t: t.get("0", 0), "All indices must be int"),
        (lambda t: t.get(-1, 0), "Index must be >= 0"),
        (lambda t: t.get(0, 3), "Index out of bounds at axis 1: idx=3, dim=3"),
        (lambda t: t.get(2, 5), "Index out of bounds at axis 0: idx=2, dim=2"),
        (lambda t: t.set(5, 0, "x"), "Index out of bounds at axis 0: idx=5, dim=2"),
        (lambda t: t.set(0, -1, 1.0), "Index must be >= 0"),
        (lambda t: t.get(2**40, 0), "Unable to cast Python instance of type "),
        (lambda t: t.set(0, 0, "x"), "Unable to cast Python instance of type "),
        (lambda t: t.set(0, 0, None), "Unable to cast Python instance of type "),
    ],
)
def test_errors_leave_the_tensor_unchanged(matrix, call, message):
    before = repr(matrix)
    with pytest.raises(RuntimeError) as info:
        call(matrix)
    assert str(info.value) == message or (message.startswith("Unable") and str(info.value).startswith(message))
    assert repr(matrix) == before


def test_scalar_tensor():
    s = k.scalar(2.5)
    assert s.get() == 2.5
    s.set(4)
    assert s.get() == 4.0
    for call, message in [
        (lambda: s.get(0), "Scalar tensor: use get() with no indices"),
        (lambda: s.set(), "Scalar tensor: use set(value)"),
        (lambda: s.set(1, 2), "Scalar tensor: use set(value)"),
    ]:
        with pytest.raises(RuntimeError, match=f"^{message.replace('(', '[(]').replace(')', '[)]')}$"):
            call()
    assert s.get() == 4.0


def test_keywords_are_refused(matrix):
    with pytest.raises(TypeError):
        matrix.get(i=0)
