"""The Tensor class: constructors, properties and repr."""

import subprocess
import sys

import pytest

import _kestrix as k


class IndexOnly:
    """An integer scalar of another library: not an int, but it has __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    ("make", "rank", "dims", "length"),
    [
        (lambda: k.Tensor(), 0, [], 1),
        (lambda: k.Tensor(2, [3, 4]), 2, [3, 4], 12),
        (lambda: k.Tensor(2, (3, 4)), 2, [3, 4], 12),
        (lambda: k.Tensor(rank=2, dims=[3, 4]), 2, [3, 4], 12),
        (lambda: k.Tensor(1, [IndexOnly(4)]), 1, [4], 4),
        (lambda: k.Tensor(3, 4), 2, [3, 4], 12),
        (lambda: k.Tensor(5), 1, [5], 5),
        (lambda: k.Tensor(True, 2), 2, [1, 2], 2),
        (lambda: k.Tensor(2, 3, 4), 3, [2, 3, 4], 24),
        (lambda: k.Tensor(rank=2, dims=(d for d in (3, 4))), 2, [3, 4], 12),
    ],
)
def test_constructors(make, rank, dims, length):
    t = make()
    assert (t.rank, t.dims, t.length) == (rank, dims, length)
    assert t.get(*[0] * rank) == 0.0  # new tensors never show stale memory


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: k.Tensor(0, []), "Incorrect type: only ints in explicit Tensor(int ... dims)"),
        (lambda: k.Tensor(-1, []), "Tensor(rank, dims): rank must be >= 0"),
        (lambda: k.Tensor(2, [3]), "Tensor(rank, dims): len(dims) must equal rank"),
        (lambda: k.Tensor(2, [3, 0]), "Tensor(rank, dims): dims must be > 0"),
        (lambda: k.Tensor(2, [-3, -4]), "Tensor(rank, dims): dims must be > 0"),
        (lambda: k.Tensor(2, [3, 4.0]), "Tensor(*dims): all dims must be int"),
        (lambda: k.Tensor(2, "ab"), "Tensor(*dims): all dims must be int"),
        (lambda: k.Tensor(2, (d for d in (3, 4))), "Tensor(*dims): all dims must be int"),
        (lambda: k.Tensor(1, [2**31]), "Tensor(*dims): all dims must be int"),
        (lambda: k.Tensor(3, 0), "Tensor(*dims): dims must be > 0"),
        (lambda: k.Tensor(0, "a"), "Tensor(*dims): dims must be > 0"),
        (lambda: k.Tensor(2.0), "Tensor(*dims): all dims must be int"),
        (lambda: k.Tensor(IndexOnly(3)), "Tensor(*dims): all dims must be int"),
        (lambda: k.Tensor(2**31), "Unable to cast Python instance of type "),
    ],
)
def test_constructor_errors(make, message):
    with pytest.raises(RuntimeError) as info:
        make()
    assert str(info.value).startswith(message)
    if not message.startswith("Unable"):
        assert str(info.value) == message


@pytest.mark.parametrize("kwargs", [{"rank": 2}, {"dims": [3]}, {"rank": 1, "dims": [1], "x": 1}])
def test_keyword_calls_that_match_nothing(kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        k.Tensor(**kwargs)


@pytest.mark.parametrize(
    "dims",
    [(65536, 65536), (46341, 46341), (2, 1 << 30), (1024, 1024, 2048)],
)
def test_counts_beyond_int32_are_refused(dims):
    # Such counts would wrap in 32 bits; they are refused before anything is allocated.
    with pytest.raises(MemoryError):
        k.Tensor(*dims)
    with pytest.raises(MemoryError):
        k.Tensor(len(dims), list(dims))


def test_properties_are_read_only_and_dims_is_a_fresh_list():
    t = k.Tensor(2, 3)
    with pytest.raises(AttributeError):
        t.rank = 3
    with pytest.raises(AttributeError):
        t.anything = 1
    t.dims.append(7)
    assert t.dims == [2, 3]
    assert t.dims is not t.dims
    assert [k.Tensor.__dict__[p].__doc__ for p in ("rank", "length", "dims")] == ["", "", ""]


def test_member_order():
    members = [n for n in vars(k.Tensor) if not n.startswith("__") or n in ("__init__", "__repr__")]
    assert members == ["__init__", "_pybind11_conduit_v1_", "rank", "length", "dims", "get", "set", "__repr__"]


def test_repr_str_and_print(capsys):
    t = k.Tensor(2, 3)
    t.set(1, 2, 5)
    text = "tensor(2D)<f>:\n 0.000000 0.000000 0.000000\n 0.000000 0.000000 5.000000"
    assert repr(t) == str(t) == text
    print(t)
    assert capsys.readouterr().out == text + "\n"
    assert repr(k.Tensor()) == "tensor(0D)<f>:\n 0.000000"


def test_repeated_init_changes_nothing():
    t = k.Tensor(2, 3)
    assert t.__init__(5) is None
    assert t.dims == [2, 3]


def test_subclasses():
    class Good(k.Tensor):
        def __init__(self):
            super().__init__(2, 2)

    class Bad(k.Tensor):
        def __init__(self):
            pass

    assert Good().dims == [2, 2]
    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        Bad()


UNINITIALISED = """
import _kestrix as k
t = k.Tensor.__new__(k.Tensor)
for name, use in {use_table}:
    try:
        use(t)
    except TypeError as e:
        print(name, e)
t.__init__(2, 3)
print(t.dims, t.get(1, 2))
"""

USES = """[
    ("rank", lambda t: t.rank),
    ("length", lambda t: t.length),
    ("dims", lambda t: t.dims),
    ("repr", repr),
    ("str", str),
    ("get", lambda t: t.get(0, 0)),
    ("set", lambda t: t.set(0, 0, 1.0)),
    ("scalar get", lambda t: t.get()),
    ("gaussian_blur", k.gaussian_blur),
    ("hysterisis", lambda t: k.hysterisis(t, 1, 2)),
    ("imshow", k.imshow),
]"""


def test_an_instance_whose_init_never_ran_refuses_every_use():
    # In a subprocess: before the mend, these crashed the interpreter.
    run = subprocess.run(
        [sys.executable, "-c", UNINITIALISED.format(use_table=USES)], capture_output=True, text=True, timeout=60
    )
    assert run.returncode == 0, run.stderr
    names = ["rank", "length", "dims", "repr", "str", "get", "set", "scalar get", "gaussian_blur", "hysterisis"]
    expected = [f"{name} Tensor instance is not initialised" for name in [*names, "imshow"]] + ["[2, 3] 0.0"]
    assert run.stdout.splitlines() == expected
