"""The one-call detector: both modes against their definitions, its properties, its refusals."""

import threading

import numpy as np
import pytest

import kestrix
from canny_definition import canny_classic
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
@pytest.mark.parametrize(("low", "high"), [(20, 50), (0, 0), (50, 50), (5, 200)])
def test_stages_mode_is_the_composition(sample, capfd, blur, low, high):
    expected = composition(sample, low, high, blur)
    capfd.readouterr()
    assert_same_edges(kestrix.canny(sample, low, high, blur=blur, mode="stages"), expected)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("blur", [0, 1, 2])
@pytest.mark.parametrize("extra", [0, 1, 2])
def test_stages_mode_at_and_near_the_minimum_size(rng, blur, extra):
    side = 2 * (2 * blur + 1) + 1 + extra
    image = special_image(rng, (side, side + 1), fraction=0.1)
    assert_same_edges(kestrix.canny(image, 20, 50, blur=blur, mode="stages"), composition(image, 20, 50, blur))


@pytest.mark.parametrize("blur", [0, 1, 2])
@pytest.mark.parametrize(("low", "high"), [(20, 50), (50, 100), (0, 0), (100, 100)])
def test_classic_mode_is_its_definition_on_the_sample(sample, blur, low, high):
    assert_same_edges(kestrix.canny(sample, low, high, blur=blur), canny_classic(sample, low, high, blur))


@pytest.mark.parametrize("blur", [0, 1])
@pytest.mark.parametrize("shape", [(7, 7), (11, 12), (40, 57), (97, 64)])
def test_classic_mode_is_its_definition_with_special_values(rng, blur, shape):
    if min(shape) < 2 * (2 * blur + 1) + 1:
        blur = 0
    image = special_image(rng, shape)
    assert_same_edges(kestrix.canny(image, 30, 90, blur=blur), canny_classic(image, 30, 90, blur))


def test_every_dtype_of_the_same_values_gives_the_same_edges(sample):
    expected = kestrix.canny(sample, 20, 50)
    for dtype in (np.uint16, np.int32, np.float32, np.float64):
        assert_same_edges(kestrix.canny(sample.astype(dtype), 20, 50), expected)
    assert_same_edges(kestrix.canny(np.asfortranarray(sample), 20, 50), expected)
    assert_same_edges(kestrix.canny(sample[::-1, ::-1], 20, 50)[::-1, ::-1], expected)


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


@pytest.mark.parametrize("mode", ["classic", "stages"])
@pytest.mark.parametrize("blur", [0, 1, 3])
@pytest.mark.parametrize("level", [0, 1, 77, 128, 254, 255, 1e6])
def test_flat_images_have_no_edges(mode, blur, level):
    flat = np.full((60, 70), level, np.float32)
    assert not kestrix.canny(flat, 20, 50, blur=blur, mode=mode).any()


@pytest.mark.parametrize("level", [1, 77, 128, 254])
def test_faint_noise_has_no_classic_edges(rng, level):
    # The stages scale the strongest gradient to 255 whatever it is, so there noise does
    # give edges; the classic thresholds are in gray levels per pixel.
    noisy = (level + rng.integers(-1, 2, size=(60, 70))).astype(np.uint8)
    assert not kestrix.canny(noisy, 20, 50).any()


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


BAD = [
    (np.zeros((4, 5, 6)), {}, ValueError, r"image must be 2-D, got shape \(4, 5, 6\)"),
    (np.zeros((6, 20)), {}, ValueError, "image is 6 × 20; the detector with blur=1 needs at least 7 × 7"),
    (np.zeros((20, 10)), {"blur": 2}, ValueError, "needs at least 11 × 11"),
    (np.zeros((2, 2)), {"blur": 0}, ValueError, "needs at least 3 × 3"),
    (np.zeros((9, 9)), {"blur": -1}, ValueError, "blur must be >= 0, got -1"),
    (np.zeros((9, 9)), {"blur": 1.5}, TypeError, "blur must be an int"),
    (np.zeros((9, 9)), {"mode": "fast"}, ValueError, "mode must be 'classic' or 'stages', got 'fast'"),
    (np.zeros((9, 9)), {"low": -1}, ValueError, "low must be >= 0"),
    (np.zeros((9, 9)), {"high": float("nan")}, ValueError, "high must be finite"),
    (np.zeros((9, 9)), {"low": 60, "high": 50}, ValueError, "low must be <= high"),
    (np.zeros((9, 9), np.complex64), {}, TypeError, "real numbers"),
    (np.array([["a"] * 9] * 9), {}, TypeError, "real numbers"),
]


@pytest.mark.parametrize(("image", "changes", "error", "message"), BAD)
def test_bad_input(image, changes, error, message):
    arguments = {"low": 20, "high": 50} | changes
    low, high = arguments.pop("low"), arguments.pop("high")
    before = image.copy()
    with pytest.raises(error, match=message):
        kestrix.canny(image, low, high, **arguments)
    np.testing.assert_array_equal(image, before)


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
