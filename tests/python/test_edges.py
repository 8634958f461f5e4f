"""The five edge-detection stages."""

import math
import zlib

import numpy as np
import pytest

import _kestrix as k
import reference as ref
from reference import F32, assert_same, from_numpy, to_numpy

NAN, INF = math.nan, math.inf


def centred(size, value):
    image = np.zeros((size, size), dtype=F32)
    image[size // 2, size // 2] = value
    return image


# Worked examples: (function, input image, extra arguments, expected output).
WORKED = [
    (k.gaussian_blur, centred(5, 159), (), [[15]]),
    (k.gaussian_blur, centred(7, 159), (), [[9, 12, 9], [12, 15, 12], [9, 12, 9]]),
    (k.gaussian_blur, np.full((9, 9), 100, F32), (2,), [[100]]),
    (k.sobel_operator, np.tile(np.array([0, 1, 4, 9, 16], F32), (5, 1)), (), [[85, 170, 255]] * 3),
    (
        k.sobel_operator,
        centred(5, 9),
        (),
        [[180.31224, 255, 180.31224], [255, 0, 255], [180.31224, 255, 180.31224]],
    ),
    (k.sobel_operator, np.pad(np.array([[8]], F32), ((3, 0), (3, 0))), (), [[0, 0], [0, 254.99998]]),
    (k.sobel_operator, np.full((6, 4), 7, F32), (), [[0, 0]] * 4),  # no gradient: zeros, not NaN
    # The largest element is 255 up to one rounding: 42 × fl(255 / 42) rounds above 255.
    (k.sobel_operator, np.pad(np.array([[0, 21]], F32), ((1, 1), (1, 0))), (), [[255.00001525878906]]),
    (
        k.non_max_suppression,
        np.array([[9, 0, 9, 0], [0, 3, 9, 0], [0, 9, 0, 0], [0, 0, 0, 0]], F32),
        (),
        [[0, 0, 0, 0], [0, 0, 9, 0], [0, 9, 0, 0], [0, 0, 0, 0]],
    ),
    (k.non_max_suppression, np.array([[0, 0, 0], [4, 5, 6], [0, 0, 0]], F32), (), [[0, 0, 0], [0, 5, 0], [0, 0, 0]]),
    (k.non_max_suppression, np.full((3, 3), 2, F32), (), [[0, 0, 0], [0, 2, 0], [0, 0, 0]]),
    (k.non_max_suppression, np.pad(np.array([[1]], F32), 1, constant_values=5), (), [[0] * 3] * 3),
    (k.non_max_suppression, np.full((2, 6), 8, F32), (), [[0] * 6] * 2),
    (k.non_max_suppression, np.pad(np.array([[NAN]], F32), 1), (), [[0] * 3] * 3),
    (k.double_threshold, np.array([[10, 49.9, 50, 99, 100, 200]], F32), (50, 100), [[0, 0, 50, 50, 255, 255]]),
    (k.double_threshold, np.array([[99, 100, 101, NAN]], F32), (100, 100), [[0, 255, 255, 0]]),
    (k.double_threshold, np.array([[99, 100, 150, 300]], F32), (200, 100), [[0, 255, 255, 255]]),
    (k.double_threshold, np.array([[0, 3], [7, 0]], F32), (-1, 0), [[255, 255], [255, 255]]),
    (
        k.hysterisis,
        np.array([[200, 60, 0, 60, 60], [0, 0, 60, 0, 0], [0, 0, 0, 0, 60]], F32),
        (50, 100),
        [[255, 255, 0, 255, 255], [0, 0, 255, 0, 0], [0, 0, 0, 0, 0]],
    ),
    (k.hysterisis, np.array([[60, 70], [99, 80]], F32), (50, 100), [[0, 0], [0, 0]]),
    (k.hysterisis, np.array([[99, 100], [150, 60]], F32), (100, 100), [[0, 255], [255, 0]]),
    (k.hysterisis, np.array([[0, -1], [NAN, 5]], F32), (0, 0), [[255, 0], [0, 255]]),
    # A weak chain along the whole border, strong at one corner.
    (k.hysterisis, np.pad(np.zeros((2, 3), F32), 1, constant_values=60) + np.eye(4, 5, dtype=F32) * 100,
     (50, 100), np.pad(np.zeros((2, 3)), 1, constant_values=255) + np.eye(4, 5) * [0, 255, 255, 0, 0]),
]


@pytest.mark.parametrize(("function", "image", "args", "expected"), WORKED)
def test_worked_examples(function, image, args, expected, capfd):
    result = to_numpy(function(from_numpy(image), *args))
    np.testing.assert_array_equal(result, np.array(expected, F32))
    capfd.readouterr()


def test_shapes_along_the_pipeline():
    image = k.Tensor(480, 640)
    assert k.gaussian_blur(image, 3).dims == [468, 628]
    assert k.sobel_operator(image).dims == [478, 638]
    assert k.sobel_operator(k.Tensor(3, 3)).dims == [1, 1]
    for stage in (k.non_max_suppression, lambda t: k.double_threshold(t, 1, 2), lambda t: k.hysterisis(t, 1, 2)):
        assert stage(image).dims == [480, 640]


def test_gaussian_blur_writes_one_trace_line_per_pass(capfd):
    image = k.Tensor(13, 13)
    k.gaussian_blur(image)
    assert capfd.readouterr().out == "gaussian_blur\n"
    k.gaussian_blur(image, 3)
    assert capfd.readouterr().out == "gaussian_blur\n" * 3


@pytest.mark.parametrize(
    ("call", "message", "traces"),
    [
        (lambda: k.gaussian_blur(k.Tensor(9, 9), 0), "gaussian_blur: times must be >= 1", 0),
        (lambda: k.gaussian_blur(k.Tensor(9, 9), -3), "gaussian_blur: times must be >= 1", 0),
        (lambda: k.gaussian_blur(k.Tensor(9)), "conv: must have rank 2", 1),
        (lambda: k.gaussian_blur(k.Tensor(4, 9)), "conv: kernel larger than image", 1),
        (lambda: k.gaussian_blur(k.Tensor(9, 9), 3), "conv: kernel larger than image", 3),
        (lambda: k.sobel_operator(k.Tensor(2, 2, 2)), "conv: must have rank 2", 0),
        (lambda: k.sobel_operator(k.Tensor(9)), "conv: must have rank 2", 0),
        (lambda: k.sobel_operator(k.Tensor(9, 2)), "conv: kernel larger than image", 0),
        (lambda: k.non_max_suppression(k.Tensor(3, 3, 3)), "Error: incorrect number of indexes", 0),
        (lambda: k.non_max_suppression(k.scalar(1)), "Error: incorrect number of indexes", 0),
        (lambda: k.double_threshold(k.Tensor(5), 1, 2), "Error: incorrect number of indexes", 0),
        (lambda: k.double_threshold(k.Tensor(1, 1, 1), 1, 2), "Error: incorrect number of indexes", 0),
        (lambda: k.hysterisis(k.Tensor(2, 1, 1), 1, 2), "Error: incorrect number of indexes", 0),
        (lambda: k.hysterisis(k.Tensor(2, 2), -1, 5), "hysterisis: thresholds must be >= 0", 0),
        (lambda: k.hysterisis(k.Tensor(2, 2), 10, -5), "hysterisis: thresholds must be >= 0", 0),
        (lambda: k.hysterisis(k.Tensor(2, 2), 10, 5), "hysterisis: low must be <= high", 0),
        (lambda: k.hysterisis(k.Tensor(2), -1, 5), "hysterisis: thresholds must be >= 0", 0),
    ],
)
def test_errors(call, message, traces, capfd):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == message
    assert capfd.readouterr().out == "gaussian_blur\n" * traces


@pytest.mark.parametrize(
    "call",
    [
        lambda: k.sobel_operator(None),
        lambda: k.gaussian_blur(None, 0),
        lambda: k.gaussian_blur(k.Tensor(9, 9), 1.0),
        lambda: k.double_threshold(k.Tensor(3, 3), 10.0),
        lambda: k.hysterisis(None, -1, 5),
        lambda: k.non_max_suppression(k.Tensor(3, 3), k.Tensor(3, 3)),
    ],
)
def test_argument_type_errors(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_accepted_threshold_forms():
    image = from_numpy(np.array([[4, 5, 6]], F32))
    assert to_numpy(k.hysterisis(image, 5, 5)).tolist() == [[0, 255, 255]]
    assert to_numpy(k.hysterisis(image, -0.0, NAN)).tolist() == [[0, 0, 0]]
    assert to_numpy(k.double_threshold(image=image, low=5, high=6)).tolist() == [[0, 50, 255]]
    assert to_numpy(k.gaussian_blur(image=k.Tensor(5, 5), times=True)).shape == (1, 1)


SHAPES = [(1, 1), (2, 7), (3, 3), (5, 5), (4, 9), (9, 4), (5, 17), (17, 5), (1, 12), (12, 1), (23, 31)]


def random_image(shape, seed, special=True):
    """Integer-valued so ties are common, with negatives and some NaN and infinities."""
    rng = np.random.default_rng(seed)
    image = rng.integers(-20, 60, size=shape).astype(F32) * F32(4.5)
    if special:
        for value in (NAN, INF, -INF):
            image[tuple(rng.integers(0, s) for s in shape)] = value
    return image


STAGES = [
    ("gaussian_blur", lambda t: k.gaussian_blur(t), ref.gaussian_blur, 5),
    ("gaussian_blur_twice", lambda t: k.gaussian_blur(t, 2), lambda a: ref.gaussian_blur(a, 2), 9),
    ("sobel_operator", k.sobel_operator, ref.sobel_operator, 3),
    ("non_max_suppression", k.non_max_suppression, ref.non_max_suppression, 1),
    ("double_threshold", lambda t: k.double_threshold(t, 20, 90), lambda a: ref.double_threshold(a, 20, 90), 1),
    ("hysterisis", lambda t: k.hysterisis(t, 20, 90), lambda a: ref.hysterisis(a, 20, 90), 1),
]


@pytest.mark.parametrize("special", [False, True], ids=["finite", "nan-inf"])
@pytest.mark.parametrize(
    ("name", "stage", "definition", "shape"),
    [(name, *stage, shape) for name, *stage, smallest in STAGES for shape in SHAPES if min(shape) >= smallest],
    ids=lambda v: v if isinstance(v, str) else "x".join(map(str, v)) if isinstance(v, tuple) else "",
)
def test_stages_match_their_definition_bit_for_bit(name, stage, definition, shape, special, capfd):
    image = random_image(shape, zlib.crc32(f"{name}{shape}".encode()), special)
    tensor = from_numpy(image)
    before = repr(tensor)
    assert_same(to_numpy(stage(tensor)), definition(image))
    assert repr(tensor) == before  # the input is never changed
    capfd.readouterr()


@pytest.mark.parametrize(
    "stage",
    [k.non_max_suppression, lambda t: k.double_threshold(t, 20, 90), lambda t: k.hysterisis(t, 20, 90)],
)
def test_comparison_stages_commute_with_transposition(stage):
    image = random_image((14, 9), 7)
    assert_same(to_numpy(stage(from_numpy(image.T))), to_numpy(stage(from_numpy(image))).T)


def test_constant_image_has_no_edges(capfd):
    edges = k.hysterisis(k.non_max_suppression(k.sobel_operator(k.gaussian_blur(k.Tensor(12, 12)))), 1, 2)
    assert not to_numpy(edges).any()
    capfd.readouterr()


def test_raising_low_never_adds_edges():
    image = from_numpy(np.abs(random_image((20, 20), 3, special=False)))
    previous = None
    for low in (0, 10, 40, 80, 120):
        edges = to_numpy(k.hysterisis(image, low, 120))
        if previous is not None:
            assert not (edges > previous).any()
        previous = edges


def infinities_and_nan(shape):
    """-inf and +inf meet in one sum (inf - inf), beside an input NaN."""
    image = np.zeros(shape, F32)
    image[2, 3], image[3, 4], image[4, 0] = -INF, INF, NAN
    return image


@pytest.mark.parametrize(
    ("stage", "image"),
    [
        (k.gaussian_blur, infinities_and_nan((5, 8))),
        (k.gaussian_blur, infinities_and_nan((9, 40))),
        (k.sobel_operator, infinities_and_nan((6, 9))),
        (k.sobel_operator, random_image((30, 70), 5)),
        (lambda t: k.sobel_operator(k.gaussian_blur(t)), random_image((30, 70), 6)),
    ],
)
def test_every_nan_result_is_the_positive_quiet_nan(stage, image, capfd):
    result = to_numpy(stage(from_numpy(image)))
    nans = result[np.isnan(result)]
    assert nans.size > 0
    assert (nans.view(np.uint32) == 0x7FC00000).all(), sorted({hex(bits) for bits in nans.view(np.uint32)})
    capfd.readouterr()


def test_blur_of_both_infinities_prints_plain_nan(capfd):
    text = repr(k.gaussian_blur(from_numpy(infinities_and_nan((5, 8)))))
    assert text.splitlines()[1].split() == ["nan"] * 4
    capfd.readouterr()


def constant_pipeline(level, passes):
    """Sobel output and edges of a constant image after some blur passes."""
    blurred = k.gaussian_blur(from_numpy(np.full((4 * passes + 5, 4 * passes + 6), level, F32)), passes)
    gradient = k.sobel_operator(blurred)
    return to_numpy(gradient), to_numpy(k.hysterisis(k.non_max_suppression(gradient), 20, 50))


@pytest.mark.parametrize("passes", [1, 2, 3])
def test_flat_images_of_every_gray_level_have_no_gradient_and_no_edges(passes, capfd):
    # Most blurred constants are not whole numbers (77 becomes 76.99999), and their Sobel
    # sums leave rounding noise instead of 0; without the mend that noise was scaled to 255.
    for level in range(256):
        gradient, edges = constant_pipeline(level, passes)
        assert (gradient.view(np.uint32) == 0).all(), (level, gradient)  # +0, not -0
        assert not edges.any(), level
    capfd.readouterr()


def centre_and_right(centre, right):
    """3 × 3 zeros with `centre` (weight 0 in both kernels) and `right`: the magnitude is 2 × right."""
    image = np.zeros((3, 3), F32)
    image[1, 1], image[1, 2] = centre, right
    return image


@pytest.mark.parametrize(
    ("image", "expected"),
    [
        (centre_and_right(1, 2.0**-18), 0),  # magnitude 2^-17 × the largest input: noise
        (centre_and_right(1, np.nextafter(F32(2.0**-18), F32(1))), 255),  # one step above it: a gradient
        (centre_and_right(-1, 2.0**-18), 0),  # the largest input by absolute value
        (centre_and_right(2.0**40, 2.0**22), 0),
        (centre_and_right(2.0**40, 2.0**23), 255),
        (centre_and_right(0, 0), 0),
    ],
)
def test_no_gradient_level_is_relative_to_the_largest_finite_input(image, expected):
    result = to_numpy(k.sobel_operator(from_numpy(image)))
    assert result.shape == (1, 1)
    assert result[0, 0] == pytest.approx(expected, abs=1e-4)
    assert_same(result, ref.sobel_operator(image))


def test_sobel_of_images_with_a_gradient_is_the_scaled_magnitude(capfd):
    for seed in range(20):
        image = random_image((9, 12), seed, special=seed % 2 == 0)
        if seed % 4 == 1:
            image = ref.gaussian_blur(np.abs(image) + F32(0.25) * F32(seed)).astype(F32)  # smooth, still not flat
        gx, gy = ref.conv(image, ref.SOBEL_X), ref.conv(image, ref.SOBEL_Y)
        with np.errstate(all="ignore"):
            magnitude = ref.canonical(np.sqrt(gx * gx + gy * gy))
            scaled = ref.canonical(magnitude * (F32(255) / np.nanmax(magnitude)))
        assert_same(to_numpy(k.sobel_operator(from_numpy(image))), scaled)
    capfd.readouterr()
