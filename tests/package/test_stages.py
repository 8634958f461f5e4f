"""The stages on arrays give exactly what _kestrix gives, print nothing, and refuse bad input."""

import numpy as np
import pytest

import kestrix
from conftest import special_image

k = pytest.importorskip("_kestrix")  # a CPython 3.13 module: compared against throughout


def same_bits(actual, expected):
    """Equal bit for bit, NaN payloads and signed zeros included."""
    assert actual.dtype == np.float32 and actual.shape == expected.shape
    differ = actual.view(np.uint32) != expected.view(np.uint32)
    assert not differ.any(), f"first difference at {tuple(np.argwhere(differ)[0])}"


def module_result(name, image, *args):
    return kestrix.to_numpy(getattr(k, name)(kestrix.from_numpy(image), *args))


STAGES = [
    ("gaussian_blur", "gaussian_blur", ()),
    ("gaussian_blur", "gaussian_blur", (2,)),
    ("sobel_operator", "sobel_operator", ()),
    ("non_max_suppression", "non_max_suppression", ()),
    ("double_threshold", "double_threshold", (20, 50)),
    ("hysteresis", "hysterisis", (20, 50)),
    ("hysteresis", "hysterisis", (0, 0)),
]


@pytest.mark.parametrize(("ours", "theirs", "args"), STAGES)
def test_equal_to_the_module_on_the_sample(sample, capfd, ours, theirs, args):
    gradient = kestrix.sobel_operator(kestrix.gaussian_blur(sample))
    image = sample if ours in ("gaussian_blur", "sobel_operator") else gradient
    expected = module_result(theirs, image, *args)
    capfd.readouterr()
    same_bits(getattr(kestrix, ours)(image, *args), expected)
    assert capfd.readouterr().out == ""  # no trace line


@pytest.mark.parametrize(("ours", "theirs", "args"), STAGES)
@pytest.mark.parametrize("shape", [(9, 9), (13, 70), (64, 33)])
def test_equal_to_the_module_with_special_values(rng, ours, theirs, args, shape):
    image = special_image(rng, shape)
    same_bits(getattr(kestrix, ours)(image, *args), module_result(theirs, image, *args))


@pytest.mark.parametrize(
    "layout",
    [lambda a: a[::-1, ::2], lambda a: a.T, lambda a: a.astype(np.float64), lambda a: a.astype(np.int16)],
)
def test_any_layout_and_dtype_reads_the_same_values(rng, layout):
    base = rng.integers(0, 256, size=(40, 50)).astype(np.float32)
    view = layout(base)
    frozen = view.copy()
    same_bits(kestrix.gaussian_blur(view), module_result("gaussian_blur", np.asarray(view, np.float32)))
    np.testing.assert_array_equal(view, frozen)


def test_read_only_input():
    image = np.arange(64, dtype=np.float32).reshape(8, 8)
    image.flags.writeable = False
    assert kestrix.sobel_operator(image).shape == (6, 6)


def test_results_are_new_writable_arrays(sample):
    blurred = kestrix.gaussian_blur(sample)
    blurred[0, 0] = -1
    assert kestrix.gaussian_blur(sample)[0, 0] != -1


BAD = [
    (kestrix.gaussian_blur, (np.zeros((3, 4, 5)),), ValueError, r"image must be 2-D, got shape \(3, 4, 5\)"),
    (kestrix.gaussian_blur, (np.zeros((3, 3)),), ValueError, "image is 3 × 3; the blur .* needs at least 5 × 5"),
    (kestrix.gaussian_blur, (np.zeros((8, 20)), 2), ValueError, "image is 8 × 20; the blur .* needs at least 9 × 9"),
    (kestrix.gaussian_blur, (np.zeros((9, 9)), 0), ValueError, "times must be >= 1, got 0"),
    (kestrix.gaussian_blur, (np.zeros((9, 9)), 1.0), TypeError, "times must be an int"),
    (kestrix.gaussian_blur, (np.zeros((0, 9)),), ValueError, "must not be empty"),
    (kestrix.sobel_operator, (np.zeros((2, 9)),), ValueError, "image is 2 × 9; the Sobel operator needs at least 3 × 3"),
    (kestrix.sobel_operator, (np.zeros(9),), ValueError, "image must be 2-D"),
    (kestrix.non_max_suppression, (np.zeros((2, 2), np.complex128),), TypeError, "real numbers"),
    (kestrix.non_max_suppression, (np.array([[None]]),), TypeError, "real numbers"),
    (kestrix.double_threshold, (np.zeros((3, 3)), 60, 50), ValueError, "low must be <= high"),
    (kestrix.double_threshold, (np.zeros((3, 3)), -1, 50), ValueError, "low must be >= 0"),
    (kestrix.double_threshold, (np.zeros((3, 3)), 1, float("nan")), ValueError, "high must be finite"),
    (kestrix.double_threshold, (np.zeros((3, 3)), 1, float("inf")), ValueError, "high must be finite"),
    (kestrix.hysteresis, (np.zeros((3, 3)), "1", 2), TypeError, "low must be a real number"),
    (kestrix.hysteresis, (np.zeros((3, 3)), float("nan"), 2), ValueError, "low must be finite"),
    (kestrix.hysteresis, (np.zeros((3, 3)), 5, 4), ValueError, "low must be <= high"),
    (kestrix.hysteresis, (np.zeros((1, 0)), 4, 5), ValueError, "must not be empty"),
]


@pytest.mark.parametrize(("function", "args", "error", "message"), BAD)
def test_bad_input(function, args, error, message):
    image = args[0]
    before = np.array(image, copy=True)
    with pytest.raises(error, match=message):
        function(*args)
    np.testing.assert_array_equal(image, before)


@pytest.mark.parametrize("name", ["sobel_operator", "non_max_suppression"])
def test_tiny_images_keep_working(name):
    image = np.full((3, 3), 7.0, np.float32)
    same_bits(getattr(kestrix, name)(image), module_result(name, image))
