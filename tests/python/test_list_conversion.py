"""from_list and scalar."""

import array

import pytest

import _kestrix as k


def elements(t):
    if t.rank == 1:
        return [t.get(i) for i in range(t.dims[0])]
    return [[t.get(i, j) for j in range(t.dims[1])] for i in range(t.dims[0])]


@pytest.mark.parametrize(
    ("data", "dims", "values"),
    [
        ([1, 2.5, True], [3], [1.0, 2.5, 1.0]),
        (range(4), [4], [0.0, 1.0, 2.0, 3.0]),
        ((1, 2), [2], [1.0, 2.0]),
        (bytes([0, 255]), [2], [0.0, 255.0]),
        (array.array("f", [0.5, -2]), [2], [0.5, -2.0]),
        ([[1, 2, 3], [4, 5, 6]], [2, 3], [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
        ([(1, 2, 3), (4, 5, 6)], [2, 3], [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
        ([[1, 2], (3, 4)], [2, 2], [[1.0, 2.0], [3.0, 4.0]]),
    ],
)
def test_from_list_builds(data, dims, values):
    t = k.from_list(data)
    assert t.dims == dims
    assert elements(t) == values


@pytest.mark.parametrize(
    ("data", "message"),
    [
        ([], "from_list: empty list"),
        ((), "from_list: empty list"),
        (5, "from_list: expected a sequence"),
        (None, "from_list: expected a sequence"),
        ({0: 1}, "from_list: expected a sequence"),
        ({1, 2}, "from_list: expected a sequence"),
        (iter([1, 2]), "from_list: expected a sequence"),
        ([[]], "from_list: empty row in 2D list"),
        ([[1], []], "from_list: all rows must have same length"),
        ([[1, 2], [3]], "from_list: all rows must have same length"),
        ([[1, 2], 3], "from_list: expected list of lists"),
        ([["a"], [1, 2]], "from_list: all rows must have same length"),
    ],
)
def test_from_list_shape_errors(data, message):
    with pytest.raises(RuntimeError) as info:
        k.from_list(data)
    assert str(info.value) == message


@pytest.mark.parametrize("data", [[1, [2, 3]], "ab", ["ab", "cd"], [[[1]]], [1, None], [[1, "x"]]])
def test_from_list_element_conversion_errors(data):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        k.from_list(data)


class Flaky:
    """A sequence whose rows stop being sequences after the first pass read them."""

    def __init__(self):
        self.reads = 0

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if not 0 <= i < 2:
            raise IndexError(i)
        self.reads += 1
        return [1, 2] if self.reads <= 4 else 7  # 4 reads: the type probe, row 0 and the first pass


def test_row_that_stops_being_a_sequence():
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'sequence'$"):
        k.from_list(Flaky())


class Failing:
    def __init__(self, fail_len=False):
        self.fail_len = fail_len

    def __len__(self):
        if self.fail_len:
            raise ZeroDivisionError("no length")
        return 2

    def __getitem__(self, i):
        raise KeyError("no item")


@pytest.mark.parametrize(("data", "error"), [(Failing(True), ZeroDivisionError), (Failing(), KeyError)])
def test_interpreter_errors_pass_through(data, error):
    with pytest.raises(error):
        k.from_list(data)


def test_input_is_left_alone_after_failure():
    data = [[1, 2], [3, "x"]]
    with pytest.raises(RuntimeError):
        k.from_list(data)
    assert data == [[1, 2], [3, "x"]]


@pytest.mark.parametrize(("value", "stored"), [(2.5, 2.5), (3, 3.0), (True, 1.0), (0.1, 0.10000000149011612)])
def test_scalar(value, stored):
    s = k.scalar(value)
    assert (s.rank, s.dims, s.length, s.get()) == (0, [], 1, stored)


@pytest.mark.parametrize("value", ["2.5", None, [1]])
def test_scalar_refuses_non_numbers(value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        k.scalar(value)
