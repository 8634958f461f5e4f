"""from_numpy and to_numpy: every dtype, every layout, and the refusals."""

import numpy as np
import pytest

import kestrix

k = pytest.importorskip("_kestrix")  # a CPython 3.13 module: compared against throughout

REAL_DTYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
               np.float16, np.float32, np.float64]


def elements(t):
    """A tensor's elements read one at a time through the module's own accessor."""
    return np.array([t.get(*index) for index in np.ndindex(*t.dims)], dtype=np.float32).reshape(t.dims)


@pytest.mark.parametrize("dtype", REAL_DTYPES)
def test_round_trip_keeps_shape_and_values(dtype, rng):
    values = rng.integers(0, 100, size=(3, 4, 5)).astype(dtype)
    t = kestrix.from_numpy(values)
    assert t.rank == 3 and t.dims == [3, 4, 5]
    back = kestrix.to_numpy(t)
    assert back.dtype == np.float32 and back.flags.c_contiguous
    np.testing.assert_array_equal(back, values.astype(np.float32))
    np.testing.assert_array_equal(elements(t), back)


@pytest.mark.parametrize(
    "numbers",
    [
        [2**24 + 1, 2**53 + 1, -(2**63), 2**63 - 1, 16777217 * 3],  # int64: rounded as Python floats are
        [0.1, 1e-46, 3.4028235677973366e38, 1e300, -1e300],  # float64 to the nearest float, overflow to inf
    ],
)
def test_values_match_from_list(numbers):
    array = np.array(numbers)
    expected = k.from_list(numbers)
    np.testing.assert_array_equal(kestrix.to_numpy(kestrix.from_numpy(array)), kestrix.to_numpy(expected))


def test_uint64_above_the_int64_range_matches_from_list():
    numbers = [2**64 - 1, 2**63 + 2**39 + 1]
    array = np.array(numbers, dtype=np.uint64)
    assert kestrix.to_numpy(kestrix.from_numpy(array)).tolist() == kestrix.to_numpy(k.from_list(numbers)).tolist()


@pytest.mark.parametrize(
    "layout",
    [
        lambda a: a[::2, 1::3],  # non-contiguous
        lambda a: a[::-1, ::-2],  # negative strides
        lambda a: a.T,  # Fortran order
        lambda a: np.broadcast_to(a[:1], a.shape),  # zero stride, read-only
    ],
)
def test_any_strides(layout, rng):
    base = rng.standard_normal((8, 9)).astype(np.float32)
    view = layout(base)
    before = base.copy()
    np.testing.assert_array_equal(kestrix.to_numpy(kestrix.from_numpy(view)), view)
    np.testing.assert_array_equal(base, before)


def test_read_only_array():
    array = np.arange(6, dtype=np.float32).reshape(2, 3)
    array.flags.writeable = False
    assert kestrix.from_numpy(array).get(1, 2) == 5.0


def test_array_likes_and_scalars():
    assert kestrix.from_numpy([[1, 2], [3, 4]]).dims == [2, 2]
    scalar = kestrix.from_numpy(np.float64(2.5))
    assert scalar.rank == 0 and scalar.get() == 2.5
    assert kestrix.to_numpy(scalar).shape == ()


def test_to_numpy_owns_its_memory():
    t = k.from_list([[1, 2], [3, 4]])
    array = kestrix.to_numpy(t)
    t.set(0, 0, 99)
    assert array[0, 0] == 1.0
    array[1, 1] = -5
    assert t.get(1, 1) == 4.0


@pytest.mark.parametrize("dims", [(1,), (7,), (2, 3), (2, 1, 3), (1, 1, 1, 1, 2)])
def test_to_numpy_of_every_rank(dims):
    t = k.Tensor(*dims)
    t.set(*[d - 1 for d in dims], 3.5)
    array = kestrix.to_numpy(t)
    assert array.shape == dims and array[tuple(d - 1 for d in dims)] == 3.5


@pytest.mark.parametrize(
    ("array", "error", "message"),
    [
        (np.zeros((2, 2), dtype=np.complex64), TypeError, "real numbers"),
        (np.array([[object()]]), TypeError, "real numbers"),
        (np.array(["ab"]), TypeError, "real numbers"),
        (np.array(["2026-12-16"], dtype="datetime64[D]"), TypeError, "real numbers"),
        (np.zeros((3, 0)), ValueError, "must not be empty"),
        (np.zeros((0,)), ValueError, "must not be empty"),
        (np.broadcast_to(np.float32(0), (2**16, 2**15)), MemoryError, "at most 2147483647"),
    ],
)
def test_from_numpy_refuses(array, error, message):
    with pytest.raises(error, match=message):
        kestrix.from_numpy(array)


@pytest.mark.parametrize("value", [None, [[1, 2], [3, 4]], np.zeros(3)])
def test_to_numpy_refuses_other_objects(value):
    with pytest.raises(TypeError, match="_kestrix.Tensor"):
        kestrix.to_numpy(value)
