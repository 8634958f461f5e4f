"""The one-call detector: both modes against their definitions, its properties, its refusals."""

import fractions
import threading

import numpy as np
import pytest

import kestrix
from canny_model import canny_model
from conftest import special_image


def composition(image, low, high, blur):
    """mode="stages" spelled out with the module's own functions."""
    k = pytest.importorskip("_kestrix")  # a CPython 3.13 module
    t = kestrix.from_numpy(image)
    if blur:
        t = k.gaussian_blur(t, blur)
    edges = kestrix.to_numpy(k.hysterisis(k.non_max_suppression(k.sobel_operator(t)), low, high))
    b = 2 * blur + 1
    result = np.zeros(np.shape(image), np.uint8)
    result[b:-b, b:-b] = np.where(edges == 255, 255, 0)
    return result


def assert_same_edges(actual, expected):
    assert actual.dtype == np.uint8 and actual.shape == expected.shape
    differ = actual != expected
    assert not differ.any(), f"{differ.sum()} pixels differ, first at {tuple(np.argwhere(differ)[0])}"


@pytest.mark.parametrize("blur", [0, 1, 2])
@pytest.mark.parametrize(("low", "high"), [(20, 50), (0, 0), (5, 200)])
def test_stages_mode_is_the_composition(sample, capfd, blur, low, high):
    expected = composition(sample, low, high, blur)
    capfd.readouterr()
    assert_same_edges(kestrix.canny(sample, low, high, blur=blur, mode="stages"), expected)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("blur", [0, 1, 2])
def test_stages_mode_at_the_minimum_size(rng, blur):
    side = 2 * (2 * blur + 1) + 1
    image = special_image(rng, (side, side + 1), fraction=0.1)
    assert_same_edges(kestrix.canny(image, 20, 50, blur=blur, mode="stages"), composition(image, 20, 50, blur))


# The classic mode's options, each against the NumPy definition.
OPTIONS = [
    {},
    {"blur": 0},
    {"blur": 2, "norm": "L1"},
    {"sigma": 1.4},
    {"sigma": 0.6, "aperture": 5, "border": "mirror"},
    {"sigma": 3.0, "border": "mirror", "low": 1, "high": 4},
    {"aperture": 7, "border": "reflect", "low": 300, "high": 3000},
    {"border": "constant"},
    {"border": "valid", "sigma": 1.0, "aperture": 5},
    {"quantiles": True, "low": 0.8, "high": 0.95},
    {"masked": True},
    {"masked": True, "sigma": 1.2, "border": "reflect", "quantiles": True, "low": 0.5, "high": 0.9},
]


def detect_both(image, rng, options):
    """Ours and the definition's edges of `image` with `options` (masked: a random disc)."""
    options = {"low": 20, "high": 50} | options
    if options.pop("masked", False):
        rows, cols = image.shape[:2]
        y, x = np.mgrid[:rows, :cols]
        options["mask"] = np.hypot(y - rows / 2, x - cols / 2) < 0.45 * max(rows, cols) + rng.integers(0, 3, (rows, cols))
    low, high = options.pop("low"), options.pop("high")
    return kestrix.canny(image, low, high, **options), canny_model(image, low, high, **options)


@pytest.mark.parametrize("options", OPTIONS, ids=str)
def test_classic_mode_is_its_definition_on_the_sample(sample, rng, options):
    assert_same_edges(*detect_both(sample[100:260, 150:400], rng, options))


@pytest.mark.parametrize("options", OPTIONS, ids=str)
@pytest.mark.parametrize("shape", [(1, 1), (2, 7), (12, 13), (40, 57, 3), (23, 31, 4)], ids=str)
def test_classic_mode_is_its_definition_with_special_values(rng, options, shape):
    if options.get("border") == "valid" and min(shape[:2]) < 13:
        pytest.skip("under the minimum size of the valid border")
    assert_same_edges(*detect_both(special_image(rng, shape), rng, options))


def test_every_dtype_of_the_same_values_gives_the_same_edges(sample):
    expected = kestrix.canny(sample, 20, 50)
    for dtype in (np.uint16, np.int32, np.float32, np.float64):
        assert_same_edges(kestrix.canny(sample.astype(dtype), 20, 50), expected)
    assert_same_edges(kestrix.canny(np.asfortranarray(sample), 20, 50), expected)
    assert_same_edges(kestrix.canny(sample[::-1, ::-1], 20, 50)[::-1, ::-1], expected)


def test_default_thresholds_are_relative_to_the_dtype(sample):
    expected = kestrix.canny(sample, 25.5, 51)
    assert expected.any()
    assert_same_edges(kestrix.canny(sample), expected)
    assert_same_edges(kestrix.canny(sample.astype(np.uint16) * 257), kestrix.canny(sample.astype(np.uint16) * 257, 6553.5, 13107))
    floats = sample.astype(np.float32) / 255
    assert_same_edges(kestrix.canny(floats), kestrix.canny(floats, 0.1, 0.2))


def test_colour_takes_the_strongest_channel_and_ignores_alpha(sample):
    gray = sample[:200, :300]
    colour = np.stack([gray // 3, gray, gray // 2], axis=2)
    assert_same_edges(kestrix.canny(colour, 20, 50), kestrix.canny(gray, 20, 50))
    alpha = np.concatenate([colour, np.full(gray.shape + (1,), 255, np.uint8) - gray[..., None]], axis=2)
    assert_same_edges(kestrix.canny(alpha, 20, 50), kestrix.canny(gray, 20, 50))


def step(angle_degrees, size=41, level=200):
    """A straight step edge through the centre, bright on one side."""
    rows, cols = np.mgrid[:size, :size] - size // 2
    angle = np.radians(angle_degrees)
    return np.where(cols * np.cos(angle) + rows * np.sin(angle) > 0.5, level, 0).astype(np.uint8)


@pytest.mark.parametrize("angle", [0, 90, 180, 270, 45, 135, 30, 60])
def test_a_step_gives_a_one_pixel_wide_edge(angle):
    edges = kestrix.canny(step(angle), 50, 100) > 0
    inner = edges[6:-6, 6:-6]
    assert inner.any()
    # One pixel wide: no 2 × 2 block of edge pixels, and no pixel with edges on both sides
    # across the edge's normal.
    blocks = inner[:-1, :-1] & inner[1:, :-1] & inner[:-1, 1:] & inner[1:, 1:]
    assert not blocks.any()
    if angle % 90 == 0:
        along_rows = angle % 180 == 0
        counts = inner.sum(axis=1 if along_rows else 0)
        assert (counts == 1).all(), counts


# Every option but the zero border and masks, which make steps of a flat image.
FLAT_OPTIONS = [
    {},
    {"blur": 0},
    {"blur": 3},
    {"sigma": 0},
    {"sigma": 2.5, "border": "mirror"},
    {"border": "reflect", "aperture": 5},
    {"border": "valid", "aperture": 7, "norm": "L1"},
    {"quantiles": True},
]


@pytest.mark.parametrize("options", FLAT_OPTIONS, ids=str)
@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
def test_flat_images_of_every_level_have_no_edges_at_zero_thresholds(options, dtype):
    for level in range(256):
        flat = np.full((23, 24), level, dtype)
        assert not kestrix.canny(flat, 0, 0, **options).any(), level
        assert not kestrix.canny(np.stack([flat] * 3, axis=2), 0, 0, **options).any(), level


def test_a_mask_hides_its_rim_and_an_all_true_mask_is_none(sample):
    rows, cols = sample.shape
    y, x = np.mgrid[:rows, :cols]
    distance = np.hypot(y - rows / 2, x - cols / 2)
    disc = distance < 150
    # A bright field of view with a dark square inside, on a black surround.
    dark = np.where(disc, 150, 0).astype(np.uint8)
    dark[170:210, 230:280] = 60
    rim = distance > 100
    assert kestrix.canny(dark, 20, 50)[rim].any()
    for options in ({}, {"sigma": 3.0}, {"border": "constant"}):
        masked = kestrix.canny(dark, 20, 50, mask=disc, **options)
        assert not masked[rim].any()
        assert masked[170:210, 230:280].any()
    ones = np.ones_like(disc)
    for low, high, options in ((20, 50, {}), (20, 50, {"sigma": 2.0}), (0.8, 0.9, {"quantiles": True})):
        expected = kestrix.canny(sample, low, high, **options)
        assert_same_edges(kestrix.canny(sample, low, high, mask=ones, **options), expected)


def test_a_ring_is_outlined_all_the_way_round_and_nothing_else():
    size, radius = 81, 25
    rows, cols = np.mgrid[:size, :size] - size // 2
    distance = np.hypot(rows, cols)
    disc = np.where(distance <= radius, 220, 30).astype(np.uint8)
    edges = kestrix.canny(disc, 50, 100) > 0
    assert (np.abs(distance[edges] - radius) <= 1.5).all()
    for angle in np.linspace(0, 2 * np.pi, 360, endpoint=False):
        near = np.hypot(rows - radius * np.sin(angle), cols - radius * np.cos(angle)) <= 1.5
        assert (edges & near).any(), f"gap at {np.degrees(angle):.0f}°"


def test_raising_the_low_threshold_never_adds_edges(sample):
    previous = kestrix.canny(sample, 0, 60)
    for low in (10, 30, 60):
        current = kestrix.canny(sample, low, 60)
        assert not (current & ~previous).any()
        previous = current


MASK = np.ones((9, 9), bool)
BAD = [
    (np.zeros((4, 5, 6)), {}, ValueError, r"colour image must have 3 or 4 channels, got shape \(4, 5, 6\)"),
    (np.zeros((4, 5, 3, 1)), {}, ValueError, r"image must be 2-D \(gray\) or 3-D \(colour\)"),
    (np.zeros((0, 5)), {}, ValueError, "must not be empty"),
    (np.zeros((6, 20)), {"border": "valid"}, ValueError, 'image is 6 × 20; the detector with border="valid" needs at least 7 × 7'),
    (np.zeros((20, 10)), {"mode": "stages", "blur": 2}, ValueError, "needs at least 11 × 11"),
    (np.zeros((9, 9)), {"blur": -1}, ValueError, "blur must be >= 0, got -1"),
    (np.zeros((9, 9)), {"blur": 1.5}, TypeError, "blur must be an int"),
    (np.zeros((9, 9)), {"blur": 1, "sigma": 1.0}, ValueError, "give blur or sigma, not both"),
    (np.zeros((9, 9)), {"sigma": -0.5}, ValueError, "sigma must be a finite number >= 0"),
    (np.zeros((9, 9)), {"sigma": float("nan")}, ValueError, "sigma must be a finite number >= 0"),
    (np.zeros((9, 9)), {"sigma": float("inf")}, ValueError, "sigma must be a finite number >= 0"),
    (np.zeros((9, 9)), {"sigma": 1000.5}, ValueError, "sigma must be a finite number >= 0 and at most 1000"),
    (np.zeros((9, 9)), {"sigma": "1"}, TypeError, "sigma must be a real number"),
    (np.zeros((9, 9)), {"border": "wrap"}, ValueError, "border must be 'nearest', 'mirror', 'reflect', 'constant' or 'valid', got 'wrap'"),
    (np.zeros((9, 9)), {"norm": "l2"}, ValueError, "norm must be 'L2' or 'L1', got 'l2'"),
    (np.zeros((9, 9)), {"aperture": 4}, ValueError, "aperture must be 3, 5 or 7, got 4"),
    (np.zeros((9, 9)), {"aperture": True}, ValueError, "aperture must be 3, 5 or 7, got True"),
    (np.zeros((9, 9)), {"mask": np.ones((9, 8), bool)}, ValueError, r"mask must have the image's shape \(9, 9\), got \(9, 8\)"),
    (np.zeros((9, 9)), {"mask": np.ones((9, 9), np.uint8)}, TypeError, "mask must be a bool array, got dtype uint8"),
    (np.zeros((9, 9)), {"mask": [[True] * 9] * 9}, TypeError, "mask must be a bool array, got list"),
    (np.zeros((9, 9)), {"mask": MASK, "border": "valid"}, ValueError, 'mask cannot be used with border="valid"'),
    (np.zeros((9, 9)), {"quantiles": True, "low": 0.5, "high": 1.5}, ValueError, r"must lie in \[0, 1\], got high=1.5"),
    (np.zeros((9, 9)), {"quantiles": True, "low": None}, ValueError, "quantiles=True needs both low and high"),
    (np.zeros((9, 9)), {"quantiles": 1}, TypeError, "quantiles must be a bool"),
    (np.zeros((9, 9)), {"mode": "fast"}, ValueError, "mode must be 'classic' or 'stages', got 'fast'"),
    (np.zeros((9, 9)), {"mode": "stages", "sigma": 1.0}, ValueError, "mode='stages' takes only blur and threads; remove sigma"),
    (np.zeros((9, 9)), {"mode": "stages", "border": "valid", "norm": "L1", "aperture": 5, "mask": MASK, "quantiles": True},
     ValueError, "remove border, norm, aperture, mask, quantiles"),
    (np.zeros((9, 9)), {"mode": "stages", "high": None}, TypeError, "mode='stages' needs both thresholds"),
    (np.zeros((9, 9, 3)), {"mode": "stages"}, ValueError, "mode='stages' takes a gray"),
    (np.zeros((9, 9)), {"low": True}, TypeError, "low must be a real number, got bool"),
    (np.zeros((9, 9)), {"high": np.bool_(True)}, TypeError, "high must be a real number, got bool"),
    (np.zeros((9, 9)), {"sigma": False}, TypeError, "sigma must be a real number, got bool"),
    (np.zeros((9, 9)), {"blur": True}, TypeError, "blur must be an int, got bool"),
    (np.zeros((9, 9)), {"threads": True}, TypeError, "threads must be an int, got bool"),
    (np.zeros((9, 9)), {"low": -1}, ValueError, "low must be >= 0"),
    (np.zeros((9, 9)), {"high": float("nan")}, ValueError, "high must be finite"),
    (np.zeros((9, 9)), {"low": 60, "high": 50}, ValueError, "low must be <= high"),
    (np.zeros((9, 9)), {"low": 60, "high": None}, ValueError, "low must be <= high"),
    (np.zeros((9, 9), np.complex64), {}, TypeError, "real numbers"),
    (np.array([["a"] * 9] * 9), {}, TypeError, "real numbers"),
]


@pytest.mark.parametrize(("image", "changes", "error", "message"), BAD)
def test_bad_input(image, changes, error, message):
    arguments = {"low": 20, "high": 50} | changes
    low, high = arguments.pop("low"), arguments.pop("high")
    before = image.copy()
    mask = arguments.get("mask")
    mask_before = mask.copy() if isinstance(mask, np.ndarray) else None
    with pytest.raises(error, match=message):
        kestrix.canny(image, low, high, **arguments)
    np.testing.assert_array_equal(image, before)
    if mask_before is not None:
        np.testing.assert_array_equal(mask, mask_before)


@pytest.mark.parametrize(
    ("low", "high", "sigma"),
    [(np.float32(20), np.int64(50), np.float64(1.5)), (np.uint8(20), 50.0, np.float32(1.5)),
     (fractions.Fraction(20), 50, fractions.Fraction(3, 2))],
)
def test_numbers_of_any_real_type(sample, low, high, sigma):
    expected = kestrix.canny(sample, 20.0, 50.0, sigma=1.5)
    np.testing.assert_array_equal(kestrix.canny(sample, low, high, sigma=sigma), expected)


def test_inputs_are_left_unchanged(sample, rng):
    image = special_image(rng, (50, 60, 3))
    mask = rng.random((50, 60)) < 0.8
    copies = image.copy(), mask.copy()
    kestrix.canny(image, 0.2, 0.7, sigma=1.0, mask=mask, quantiles=True, border="mirror")
    np.testing.assert_array_equal(image, copies[0])
    np.testing.assert_array_equal(mask, copies[1])


def test_python_threads_at_once_give_the_results_of_one(rng):
    images = [rng.integers(0, 256, size=(300 + 7 * n, 400), dtype=np.uint8) for n in range(6)]
    expected = [kestrix.canny(image, 20, 60, threads=1) for image in images]
    results = [None] * len(images)

    def detect(n):
        for _ in range(3):
            results[n] = kestrix.canny(images[n], 20, 60)

    workers = [threading.Thread(target=detect, args=(n,)) for n in range(len(images))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for result, wanted in zip(results, expected, strict=True):
        assert_same_edges(result, wanted)
