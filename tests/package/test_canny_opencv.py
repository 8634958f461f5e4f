"""The classic detector means what cv2.Canny means where the two meet.

OpenCV is not in this environment: bench/opencv_fixtures.py saved its edges of random
images, photographs and colour images (tests/package/fixtures/opencv_canny.npz). The
NumPy model of the detector's definition (canny_model.py) must give those edges on every
pixel, and kestrix.canny must give both the model's and OpenCV's. Where the integers of
OpenCV and the single precision of the definition could part, the gradients that 8-bit
input can produce are checked exhaustively.
"""

import functools
import inspect
import math
import pathlib

import numpy as np
import pytest

import kestrix
from canny_model import F32, T1, T2, canny_model, default_thresholds, extend, quantile
from conftest import special_image

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures" / "opencv_canny.npz"
DETECTOR_OPTIONS = {"sigma", "border", "norm", "aperture", "mask", "quantiles"}
needs_new_detector = pytest.mark.skipif(
    not DETECTOR_OPTIONS <= set(inspect.signature(kestrix.canny).parameters),
    reason="kestrix.canny does not take the classic mode's border, norm, aperture, mask and quantiles yet",
)
# OpenCV's fixed-point tan 22.5° (CANNY_SHIFT = 15).
TG22 = int(0.4142135623730950488016887242097 * 2**15 + 0.5)


@functools.cache
def fixtures():
    with np.load(FIXTURES) as data:
        return dict(data)


def opencv_cases():
    data = fixtures()
    return [
        (int(k), float(low), float(high), "L2" if l2 else "L1", int(aperture), n)
        for n, (k, low, high, l2, aperture) in enumerate(
            zip(data["case_image"], data["case_low"], data["case_high"], data["case_l2"], data["case_aperture"])
        )
    ]


def image_indices():
    return sorted({case[0] for case in opencv_cases()})


def opencv_edges(key, shape):
    return np.unpackbits(fixtures()[key], axis=-1, count=shape[1]).astype(np.uint8) * 255


def assert_same_edges(actual, expected, what):
    assert actual.dtype == np.uint8 and actual.shape == expected.shape, (what, actual.dtype, actual.shape)
    differ = actual != expected
    assert not differ.any(), f"{what}: {differ.sum()} pixels differ, first at {tuple(np.argwhere(differ)[0])}"


def each_opencv_case(k, detector):
    image = fixtures()[f"image_{k}"]
    cases = [case for case in opencv_cases() if case[0] == k]
    assert cases
    for _, low, high, norm, aperture, n in cases:
        what = f"image {k} {image.shape}, low={low}, high={high}, norm={norm}, aperture={aperture}"
        expected = opencv_edges(f"edges_{n}", image.shape)
        assert_same_edges(detector(image, low, high, blur=0, norm=norm, aperture=aperture), expected, what)


def with_alpha(image, rng):
    """A colour image given a fourth channel, which the detector must ignore."""
    alpha = rng.integers(0, 256, size=image.shape[:2], dtype=np.uint8)
    return np.dstack([image, alpha])


def limits():
    data = fixtures()
    for n, name in enumerate(data["limit_name"]):
        image = data[f"limit_image_{n}"]
        threshold, l2 = float(data[f"limit_threshold_{n}"]), bool(data[f"limit_l2_{n}"])
        differ = {tuple(int(v) for v in pixel) for pixel in data[f"limit_differ_{n}"]}
        yield str(name), image, threshold, "L2" if l2 else "L1", opencv_edges(f"limit_edges_{n}", image.shape), differ


def test_the_fixtures_cover_sizes_from_one_pixel_colour_and_both_apertures():
    shapes = [fixtures()[f"image_{k}"].shape for k in image_indices()]
    assert {(1, 1), (1, 5), (5, 1), (2, 2)} <= set(shapes)
    assert any(len(shape) == 3 for shape in shapes) and max(min(shape[:2]) for shape in shapes) >= 100
    assert {case[3:5] for case in opencv_cases()} == {("L2", 3), ("L1", 3), ("L2", 5), ("L1", 5)}
    assert FIXTURES.stat().st_size < 1 << 20


@pytest.mark.parametrize("k", image_indices())
def test_the_model_is_opencv_on_every_pixel(k):
    each_opencv_case(k, canny_model)


def test_the_model_ignores_alpha_as_opencv_sees_colour(rng):
    colour = [k for k in image_indices() if fixtures()[f"image_{k}"].ndim == 3]
    assert colour
    for k in colour:
        each_opencv_case(k, lambda image, *args, **kw: canny_model(with_alpha(image, rng), *args, **kw))


@pytest.mark.parametrize("limit", list(limits()), ids=lambda limit: limit[0])
def test_the_model_parts_from_opencv_only_where_integers_and_floats_disagree(limit):
    name, image, threshold, norm, expected, differ = limit
    edges = canny_model(image, threshold, threshold, blur=0, norm=norm, aperture=5)
    assert {tuple(int(v) for v in pixel) for pixel in np.argwhere(edges != expected)} == differ


def sector_counts(top):
    """For |gx| = 0..top: how many |gy| = 0..top are horizontal, and how many are not
    vertical, by the definition's float32 products and by OpenCV's fixed point."""
    ax = np.arange(top + 1, dtype=np.int64)
    floats = (
        np.ceil(ax.astype(F32) * T1).astype(np.int64),  # F32(ay) < |gx|·T1
        np.floor(ax.astype(F32) * T2).astype(np.int64) + 1,  # F32(ay) <= |gx|·T2
    )
    fixed = (
        -(-ax * TG22 // 2**15),  # (ay << 15) < |gx|·TG22
        ax * (TG22 + 2**16) // 2**15 + 1,  # (ay << 15) <= |gx|·TG22 + (|gx| << 16)
    )
    return [np.minimum(count, top + 1) for count in floats], [np.minimum(count, top + 1) for count in fixed]


def test_the_sectors_are_opencvs_for_every_aperture_3_gradient():
    """8-bit input with aperture 3 gives |gx|, |gy| <= 4 × 255."""
    floats, fixed = sector_counts(4 * 255)
    for mine, theirs in zip(floats, fixed):
        assert (mine == theirs).all(), np.argwhere(mine != theirs)[:5]


def test_the_sectors_part_from_opencvs_at_aperture_5_only_within_a_few_millionths():
    """|gx|, |gy| <= 16 × 3 × 255 with aperture 5: the pairs whose ratio lies between
    float32(tan 22.5°) and 13573/2^15, or between float32(tan 67.5°) and 79109/2^15,
    which OpenCV calls horizontal, or diagonal, and the definition diagonal, or vertical."""
    floats, fixed = sector_counts(16 * 3 * 255)
    horizontal_gap, vertical_gap = fixed[0] - floats[0], fixed[1] - floats[1]
    assert horizontal_gap.min() == vertical_gap.min() == 0
    assert (horizontal_gap.sum(), vertical_gap.sum()) == (116, 20)
    assert np.flatnonzero(horizontal_gap)[0] == np.flatnonzero(vertical_gap)[0] == 1393
    assert (floats[0][1393], fixed[0][1393], floats[1][1393], fixed[1][1393]) == (577, 578, 3363, 3364)


def reachable_squares(top):
    """gx² + gy² for 0 <= gy <= gx <= top of the same parity, as an aperture 3 or 5
    gradient of 8-bit input always is (the corners' weights are the only odd ones)."""
    return np.unique(
        np.concatenate([x * x + np.arange(x & 1, x + 1, 2, dtype=np.int64) ** 2 for x in range(top + 1)])
    )


def test_the_l2_magnitudes_order_and_threshold_as_opencvs_integers_at_aperture_3():
    """OpenCV compares gx² + gy² with its neighbours' and with floor(low²); the definition
    compares sqrt in single precision. For aperture 3 they agree on every pair and every
    whole-number threshold (and every multiple of 0.5)."""
    squares = reachable_squares(4 * 255)
    assert squares[-1] < 2**24  # gx·gx + gy·gy is exact in float32
    magnitudes = np.sqrt(squares.astype(F32))
    assert (np.diff(magnitudes) > 0).all()
    lows = np.arange(0, math.isqrt(int(squares[-1])) + 2, 0.5)
    first_through = np.searchsorted(squares, np.floor(lows * lows), side="right")
    assert (first_through == np.searchsorted(magnitudes, lows.astype(F32), side="right")).all()


def test_the_l2_thresholds_part_from_opencvs_for_some_fractions():
    """OpenCV's low = 132.28 lets gx² + gy² = 17498 through (> floor(132.28²) = 17497);
    float32 rounds both sqrt(17498) and 132.28 to the same number, which is not above it."""
    assert 17498 in reachable_squares(133)
    assert not np.sqrt(F32(17498)) > F32(132.28) and 17498 > math.floor(132.28 * 132.28)


@pytest.mark.parametrize(
    ("border", "row", "expected"),
    [
        ("nearest", "abcd", "aaaabcdddd"),
        ("mirror", "abcd", "dcbabcdcba"),
        ("reflect", "abcd", "cbaabcddcb"),
        ("constant", "abcd", "000abcd000"),
        ("mirror", "ab", "babababa"),
        ("reflect", "ab", "bbaabbaa"),
        ("mirror", "a", "aaaaaaa"),
        ("reflect", "a", "aaaaaaa"),
    ],
)
def test_the_models_borders_are_scipys_names_continued_as_numpy_pads(border, row, expected):
    """scipy.ndimage's "mirror" is numpy.pad's "reflect" and its "reflect" numpy's
    "symmetric"; a mirror of one pixel repeats it."""
    values = {letter: F32(n + 1) for n, letter in enumerate("abcd")} | {"0": F32(0)}
    reach = (len(expected) - len(row)) // 2
    padded = extend(np.array([[values[c] for c in row]]), border, 0, reach)
    assert padded[0].tolist() == [values[c] for c in expected]


@pytest.mark.parametrize("border", ["nearest", "mirror", "reflect", "constant"])
def test_the_models_equivalent_spellings_agree(rng, border):
    """An all-True mask, sigma=0 and blur=0, and a colour image of one gray in all three
    channels each give what the plain spelling gives."""
    image = rng.integers(0, 256, size=(19, 23), dtype=np.uint8)
    plain = canny_model(image, 20, 60, blur=2, border=border)
    assert plain.any()
    assert_same_edges(canny_model(image, 20, 60, blur=2, border=border, mask=np.ones(image.shape, bool)), plain, "mask")
    assert_same_edges(canny_model(np.dstack([image] * 3), 20, 60, blur=2, border=border), plain, "colour")
    assert_same_edges(
        canny_model(image, 20, 60, sigma=0.0, border=border), canny_model(image, 20, 60, blur=0, border=border), "sigma"
    )


def test_the_models_quantile_is_numpys_lower_and_its_defaults_the_dtypes(rng):
    values = rng.random(37).astype(F32)
    for q in (0.0, 0.3, 0.5, 0.999, 1.0):
        assert quantile(values, q) == np.quantile(values, q, method="lower")
    for dtype, top in ((np.uint8, 255), (np.uint16, 65535), (np.int32, 2**31 - 1), (np.float64, 1), (np.bool_, 1)):
        assert default_thresholds(dtype) == pytest.approx((0.1 * top, 0.2 * top))


# The library itself: the same cases, and the model over the options it adds.


@needs_new_detector
@pytest.mark.parametrize("k", image_indices())
def test_kestrix_is_opencv_on_every_pixel(k):
    each_opencv_case(k, kestrix.canny)


@needs_new_detector
def test_kestrix_ignores_alpha_as_opencv_sees_colour(rng):
    for k in image_indices():
        if fixtures()[f"image_{k}"].ndim == 3:
            each_opencv_case(k, lambda image, *args, **kw: kestrix.canny(with_alpha(image, rng), *args, **kw))


@needs_new_detector
@pytest.mark.parametrize("limit", list(limits()), ids=lambda limit: limit[0])
def test_kestrix_is_the_model_where_opencv_parts_from_it(limit):
    name, image, threshold, norm, _, _ = limit
    expected = canny_model(image, threshold, threshold, blur=0, norm=norm, aperture=5)
    assert_same_edges(kestrix.canny(image, threshold, threshold, blur=0, norm=norm, aperture=5), expected, name)


SHAPES = [(1, 1), (1, 6), (6, 1), (2, 3), (9, 8), (23, 31), (5, 4, 3), (12, 9, 4)]
BORDERS = ["nearest", "mirror", "reflect", "constant", "valid"]
OPTIONS = [
    {},
    {"blur": 0},
    {"blur": 2},
    {"sigma": 0.0},
    {"sigma": 0.1},
    {"sigma": 0.8},
    {"sigma": 1.7},
    {"norm": "L1"},
    {"aperture": 5},
    {"aperture": 7, "norm": "L1", "blur": 0},
    {"quantiles": True, "low": 0.6, "high": 0.9},
    {"quantiles": True, "low": 0.0, "high": 1.0, "sigma": 0.6},
]


def image_of(dtype, shape, rng):
    """Values spread over the dtype's range so that its default thresholds select some."""
    if dtype == np.bool_:
        return rng.random(shape) < 0.4
    if np.dtype(dtype).kind in "iu":
        info = np.iinfo(dtype)
        return rng.integers(max(info.min, -1000), min(info.max, 2**20), size=shape, endpoint=True).astype(dtype)
    return (rng.random(shape) ** 3).astype(dtype)


DTYPES = [np.uint8, np.uint16, np.int16, np.float32, np.float64, np.bool_]


def option_names(options):
    return ",".join(f"{key}={value}" for key, value in options.items()) or "-"


def both(image, low=None, high=None, **options):
    """kestrix.canny's edges and the model's, or None for both where the model refuses the
    options (an image too small for border="valid") and kestrix.canny refuses them too."""
    defaults = default_thresholds(image.dtype)
    model_low, model_high = (default if given is None else given for default, given in zip(defaults, (low, high)))
    try:
        expected = canny_model(image, model_low, model_high, **options)
    except ValueError as error:
        with pytest.raises(ValueError):
            kestrix.canny(image, low, high, **options)
        assert "valid" in str(error)
        return None
    return kestrix.canny(image, low, high, **options), expected


@needs_new_detector
@pytest.mark.parametrize("border", BORDERS)
@pytest.mark.parametrize("options", OPTIONS, ids=option_names)
def test_kestrix_is_the_model(rng, options, border):
    for n, shape in enumerate(SHAPES):
        image = image_of(DTYPES[n % len(DTYPES)], shape, rng)
        pair = both(image, border=border, **options)
        if pair:
            assert_same_edges(*pair, f"{image.dtype} {shape}, border={border}, {options}")


@needs_new_detector
@pytest.mark.parametrize(
    "options",
    [{}, {"sigma": 1.2}, {"blur": 2, "norm": "L1"}, {"quantiles": True, "low": 0.5, "high": 0.8}],
    ids=option_names,
)
@pytest.mark.parametrize("border", BORDERS[:4])
def test_kestrix_is_the_model_with_a_mask(rng, options, border):
    for shape in [(1, 1), (7, 3), (30, 26), (21, 24, 3)]:
        image = image_of(np.uint8, shape, rng)
        rows, cols = np.mgrid[: shape[0], : shape[1]]
        disc = (rows - shape[0] / 2) ** 2 + (cols - shape[1] / 2.5) ** 2 < (min(shape[:2]) / 2.2) ** 2
        for mask in (disc, rng.random(shape[:2]) < 0.8):
            what = f"{shape}, border={border}, {options}, {mask.sum()} of {mask.size} in the mask"
            assert_same_edges(*both(image, border=border, mask=mask, **options), what)
        everything = np.ones(shape[:2], dtype=bool)
        assert_same_edges(
            kestrix.canny(image, border=border, mask=everything, **options),
            kestrix.canny(image, border=border, **options),
            f"{shape}: an all-True mask",
        )


@needs_new_detector
@pytest.mark.parametrize(
    "options",
    [{"blur": 0}, {"sigma": 0.7}, {"norm": "L1", "aperture": 5}, {"quantiles": True, "low": 0.3, "high": 0.7}],
    ids=option_names,
)
def test_kestrix_is_the_model_with_nan_and_infinities(rng, options):
    for shape in [(3, 3), (16, 19), (10, 8, 3)]:
        image = special_image(rng, shape, fraction=0.08)
        thresholds = {} if options.get("quantiles") else {"low": 30, "high": 90}
        assert_same_edges(*both(image, **thresholds, **options), f"{shape}, {options}")
