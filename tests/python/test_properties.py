"""Generated hostile inputs: every call gives the modelled result or the documented error,
never crashes, and never changes its arguments."""

import copy
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

import _kestrix as k
import reference as ref
from reference import F32, assert_same, from_numpy, to_numpy



def fits_int32(value):
    return -(2**31) <= value < 2**31

settings.register_profile("kestrix", max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("kestrix")


class MyInt(int):
    pass


class MyFloat(float):
    pass


class Index:
    """Converts to an integer through __index__ (or refuses to)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if self.value is None:
            raise ValueError("no index")
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class BadFloat:
    def __float__(self):
        raise ArithmeticError("no float")


class Lying:
    """A sequence whose length and items disagree, or whose item access fails."""

    def __init__(self, length, items, error=None):
        self.length, self.items, self.error = length, items, error

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if self.error is not None:
            raise self.error
        if not 0 <= i < len(self.items):
            raise IndexError(i)
        return self.items[i]

    def __repr__(self):
        return f"Lying({self.length}, {self.items}, {self.error!r})"


small_ints = st.integers(-3, 6)
ints = st.one_of(small_ints, st.integers(-(2**40), 2**40), st.booleans(), st.builds(MyInt, small_ints))
numbers = st.one_of(
    ints,
    st.floats(allow_nan=True, allow_infinity=True),
    st.builds(MyFloat, st.floats(-10, 10)),
    st.integers(-(2**1100), 2**1100),
)
scalars = st.one_of(numbers, st.text(max_size=2), st.none(), st.builds(Index, small_ints), st.just(BadFloat()))


def is_int_like(value):
    """What the binding layer's 32-bit integer conversion accepts."""
    if isinstance(value, float):
        return False
    if isinstance(value, int):
        return fits_int32(value)
    if isinstance(value, Index):
        return value.value is not None and fits_int32(value.value)
    return False


def outcome(call):
    try:
        return ("ok", call())
    except Exception as e:  # noqa: BLE001 - the type and text are what is compared
        return (type(e), str(e))


def constructor_model(args):
    if len(args) == 2 and isinstance(args[1], (list, tuple)):
        rank, dims = args
        if is_int_like(rank) and all(is_int_like(d) for d in dims):
            rank, dims = int(rank.__index__()), [int(d.__index__()) for d in dims]
            if rank < 0:
                return (RuntimeError, "Tensor(rank, dims): rank must be >= 0")
            if rank == 0:
                return (RuntimeError, "Incorrect type: only ints in explicit Tensor(int ... dims)")
            if len(dims) != rank:
                return (RuntimeError, "Tensor(rank, dims): len(dims) must equal rank")
            if any(d <= 0 for d in dims):
                return (RuntimeError, "Tensor(rank, dims): dims must be > 0")
            return ("ok", dims)
    dims = []
    for arg in args:
        if not isinstance(arg, int):
            return (RuntimeError, "Tensor(*dims): all dims must be int")
        if not fits_int32(arg):
            return (RuntimeError, "Unable to cast")
        if arg <= 0:
            return (RuntimeError, "Tensor(*dims): dims must be > 0")
        dims.append(int(arg))
    return ("ok", dims)


def agree(actual, expected):
    if expected[0] == RuntimeError and expected[1] == "Unable to cast":
        assert actual[0] is RuntimeError and actual[1].startswith("Unable to cast Python instance of type ")
    else:
        assert actual == expected


@given(st.lists(st.one_of(scalars, st.lists(st.one_of(ints, st.builds(Index, small_ints)), max_size=4)), max_size=4))
def test_tensor_constructors(args):
    before = copy.deepcopy(repr(args))
    expected = constructor_model(args)
    if expected[0] == "ok":
        count = math.prod(expected[1])
        assume(count <= 2**20 or count > 2**31 - 1)  # gigabyte tensors only cost time here
        if count > 2**31 - 1:
            expected = (MemoryError, "std::bad_array_new_length")
    actual = outcome(lambda: k.Tensor(*args).dims)
    agree(actual, expected)
    assert repr(args) == before


def index_model(dims, indexes):
    if len(indexes) != len(dims):
        return f"Expected exactly {len(dims)} indices, got {len(indexes)}"
    for axis, (index, extent) in enumerate(zip(indexes, dims)):
        if not isinstance(index, int):
            return "All indices must be int"
        if not fits_int32(index):
            return "Unable to cast"
        if index < 0:
            return "Index must be >= 0"
        if index >= extent:
            return f"Index out of bounds at axis {axis}: idx={int(index)}, dim={extent}"
    return None


def float_model(value):
    """The element conversion: a single-precision value, or None when it is refused.
    Like the interpreter's float conversion for C code: floats, ints and objects with
    __float__ or __index__; strings and bytes are not parsed."""
    try:
        if isinstance(value, (float, int)) or hasattr(type(value), "__float__"):
            number = float(value)
        elif hasattr(type(value), "__index__"):
            number = float(value.__index__())
        else:
            return None
    except Exception:  # noqa: BLE001 - any failure of the object's own conversion
        return None
    with np.errstate(over="ignore"):
        return float(F32(number))


@given(st.lists(st.integers(1, 4), min_size=1, max_size=3), st.lists(scalars, max_size=4), scalars)
def test_get_and_set(dims, indexes, value):
    t = k.Tensor(*dims)
    before = repr(t)
    problem = index_model(dims, indexes)
    got = outcome(lambda: t.get(*indexes))
    if problem is None:
        assert got == ("ok", 0.0)
    else:
        agree(got, (RuntimeError, problem))
    assert repr(t) == before

    stored = float_model(value)
    put = outcome(lambda: t.set(*indexes, value))
    if len(indexes) != len(dims):
        assert put == (RuntimeError, f"Expected {len(dims)} indices + value, got {len(indexes) + 1}")
    elif problem is not None:
        agree(put, (RuntimeError, problem))  # indexes are checked before the value
    elif stored is None:
        agree(put, (RuntimeError, "Unable to cast"))
    else:
        assert put == ("ok", None)
        read = t.get(*indexes)
        assert read == stored or (math.isnan(read) and math.isnan(stored))
    if put[0] != "ok":
        assert repr(t) == before


leaves = st.one_of(numbers, st.text(max_size=2), st.none(), st.binary(max_size=2))
nested = st.recursive(leaves, lambda inner: st.one_of(st.lists(inner, max_size=3), st.tuples(inner, inner)), max_leaves=8)
sequences = st.one_of(
    nested,
    st.dictionaries(small_ints, small_ints, max_size=2),
    st.builds(Lying, small_ints, st.lists(numbers, max_size=3)),
    st.builds(Lying, st.integers(1, 3), st.just([]), st.sampled_from([KeyError("k"), ZeroDivisionError("z")])),
)


def is_sequence(value):
    return isinstance(value, (list, tuple, str, bytes, Lying))


def convert_all(items):
    """Take each item and convert it before taking the next; the first failure ends it."""
    values = []
    for item in items:
        value = float_model(item)
        if value is None:
            raise RuntimeError("Unable to cast")
        values.append(value)
    return values


def from_list_model(data):
    """The rank-1 / rank-2 conversion, with the same tests in the same order."""
    if not is_sequence(data):
        return (RuntimeError, "from_list: expected a sequence")
    if len(data) == 0:
        return (RuntimeError, "from_list: empty list")
    first = data[0]
    if not is_sequence(first):
        return ("ok", ([len(data)], convert_all(data[i] for i in range(len(data)))))
    cols = len(first)
    if cols == 0:
        return (RuntimeError, "from_list: empty row in 2D list")
    for i in range(len(data)):
        if not is_sequence(data[i]):
            return (RuntimeError, "from_list: expected list of lists")
        if len(data[i]) != cols:
            return (RuntimeError, "from_list: all rows must have same length")
    items = (data[i][j] for i in range(len(data)) for j in range(cols))
    return ("ok", ([len(data), cols], convert_all(items)))


def flat(t):
    if t.rank == 1:
        return [t.get(i) for i in range(t.dims[0])]
    return [t.get(i, j) for i in range(t.dims[0]) for j in range(t.dims[1])]


@given(sequences)
def test_from_list(data):
    before = repr(data)
    try:
        expected = from_list_model(data)
    except Exception as e:  # noqa: BLE001 - the object's own error passes through unchanged
        expected = (type(e), str(e))
    actual = outcome(lambda: (lambda t: (t.dims, flat(t)))(k.from_list(data)))
    if expected[0] == "ok":
        assert actual[0] == "ok"
        assert actual[1][0] == expected[1][0]
        np.testing.assert_array_equal(np.array(actual[1][1], F32), np.array(expected[1][1], F32))
    else:
        agree(actual, expected)
    assert repr(data) == before


@given(scalars)
def test_scalar(value):
    stored = float_model(value)
    if isinstance(value, (BadFloat, Index)) and stored is None:
        stored = None
    got = outcome(lambda: k.scalar(value).get())
    if stored is None:
        assert got[0] is TypeError
    else:
        assert got[0] == "ok" and (got[1] == stored or (math.isnan(got[1]) and math.isnan(stored)))


values = st.one_of(
    st.integers(-40, 300).map(float),
    # Each exactly a float32, so that the array holds the value drawn.
    st.sampled_from([math.nan, math.inf, -math.inf, float(F32(3e38)), -0.0, 0.5]),
)
images = st.tuples(st.integers(1, 12), st.integers(1, 12)).flatmap(
    lambda shape: arrays(F32, shape, elements=values.map(F32))
)
STAGES = {
    "gaussian_blur": (k.gaussian_blur, ref.gaussian_blur, 5),
    "sobel_operator": (k.sobel_operator, ref.sobel_operator, 3),
    "non_max_suppression": (k.non_max_suppression, ref.non_max_suppression, 1),
}


@pytest.mark.parametrize("name", STAGES)
@settings(suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])  # capfd only drains
@given(image=images)
def test_stages_against_their_definition(name, image, capfd):
    stage, definition, smallest = STAGES[name]
    tensor = from_numpy(image)
    before = repr(tensor)
    if min(image.shape) < smallest:
        with pytest.raises(RuntimeError, match="^conv: kernel larger than image$"):
            stage(tensor)
    else:
        assert_same(to_numpy(stage(tensor)), definition(image))
    assert repr(tensor) == before
    capfd.readouterr()


thresholds = st.one_of(st.floats(-5, 300, width=32), st.sampled_from([math.nan, 0.0, -0.0, 50.0]))


@given(image=images, low=thresholds, high=thresholds)
def test_thresholds_against_their_definition(image, low, high):
    tensor = from_numpy(image)
    before = repr(tensor)
    assert_same(to_numpy(k.double_threshold(tensor, low, high)), ref.double_threshold(image, low, high))
    if low < 0 or high < 0:
        with pytest.raises(RuntimeError, match="^hysterisis: thresholds must be >= 0$"):
            k.hysterisis(tensor, low, high)
    elif low > high:
        with pytest.raises(RuntimeError, match="^hysterisis: low must be <= high$"):
            k.hysterisis(tensor, low, high)
    else:
        assert_same(to_numpy(k.hysterisis(tensor, low, high)), ref.hysterisis(image, low, high))
    assert repr(tensor) == before
