"""Straightforward NumPy definitions of the stages, for bit-for-bit comparison.

float32 arithmetic in NumPy rounds every operation to single precision and never fuses
a multiply with an add, so these give the library's exact results when they add their
terms in the same order.
"""

import collections

import numpy as np

F32 = np.float32
BLUR_WEIGHTS = np.array(
    [[2, 4, 5, 4, 2], [4, 9, 12, 9, 4], [5, 12, 15, 12, 5], [4, 9, 12, 9, 4], [2, 4, 5, 4, 2]], dtype=F32
)
SOBEL_X = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], dtype=F32)
SOBEL_Y = SOBEL_X.T.copy()
# The one NaN that every result holds: positive and quiet.
CANONICAL_NAN = np.array(0x7FC00000, dtype=np.uint32).view(F32)


def to_numpy(t):
    rows, cols = t.dims
    return np.array([[t.get(i, j) for j in range(cols)] for i in range(rows)], dtype=F32).reshape(rows, cols)


def from_numpy(a):
    import _kestrix  # here, not at the top: the package's tests use these definitions where it does not exist

    return _kestrix.from_list(a.astype(F32).tolist())


def assert_same(actual, expected):
    """Equal bit for bit, NaN and signed zeros included; names the first pixel that differs."""
    assert actual.shape == expected.shape, (actual.shape, expected.shape)
    actual_bits, expected_bits = actual.view(np.uint32), expected.view(np.uint32)
    same = actual_bits == expected_bits
    if not same.all():
        i, j = np.argwhere(~same)[0]
        raise AssertionError(
            f"first difference at ({i}, {j}): {actual[i, j]!r} (0x{actual_bits[i, j]:08x})"
            f" != {expected[i, j]!r} (0x{expected_bits[i, j]:08x})"
        )


def canonical(values):
    """Every NaN replaced by the canonical one, whatever NaN NumPy's arithmetic made."""
    return np.where(np.isnan(values), CANONICAL_NAN, values)


def quiet(definition):
    """IEEE results (inf - inf is NaN, and so on) are the point here, not a warning."""

    def run(*args):
        with np.errstate(all="ignore"):
            return definition(*args)

    return run


@quiet
def conv(image, kernel):
    kh, kw = kernel.shape
    rows, cols = image.shape[0] - kh + 1, image.shape[1] - kw + 1
    total = np.zeros((rows, cols), dtype=F32)
    for m in range(kh):
        for n in range(kw):
            total = total + image[m : m + rows, n : n + cols] * kernel[m, n]
    return canonical(total)


@quiet
def gaussian_blur(image, times=1):
    kernel = BLUR_WEIGHTS / F32(159)
    for _ in range(times):
        image = conv(image, kernel)
    return image


@quiet
def sobel_operator(image):
    gx, gy = conv(image, SOBEL_X), conv(image, SOBEL_Y)
    magnitude = canonical(np.sqrt(gx * gx + gy * gy))
    numbers = magnitude[~np.isnan(magnitude)]
    maximum = max(F32(-2147483648.0), numbers.max()) if numbers.size else F32(-2147483648.0)
    finite = np.abs(image[np.isfinite(image)])
    largest_input = finite.max() if finite.size else F32(0)
    if maximum <= F32(2**-17) * largest_input:  # no gradient, only rounding noise
        return np.where(np.isnan(magnitude), magnitude, F32(0))
    return canonical(magnitude * (F32(255) / maximum))


@quiet
def non_max_suppression(image):
    result = np.zeros_like(image)
    v = image[1:-1, 1:-1]

    def at(di, dj):
        return image[1 + di : image.shape[0] - 1 + di, 1 + dj : image.shape[1] - 1 + dj]

    keep = (
        ((v >= at(0, -1)) & (v >= at(0, 1)))
        | ((v >= at(-1, 0)) & (v >= at(1, 0)))
        | ((v >= at(-1, -1)) & (v >= at(1, 1)))
        | ((v >= at(-1, 1)) & (v >= at(1, -1)))
    )
    result[1:-1, 1:-1] = np.where(keep, v, F32(0))
    return result


@quiet
def double_threshold(image, low, high):
    low, high = F32(low), F32(high)
    return np.where(image >= high, F32(255), np.where(image >= low, F32(50), F32(0))).astype(F32)


@quiet
def hysterisis(image, low, high):
    classes = double_threshold(image, low, high)
    rows, cols = image.shape
    result = np.zeros_like(image)
    queue = collections.deque(zip(*np.nonzero(classes == 255)))
    while queue:
        i, j = queue.popleft()
        result[i, j] = 255
        for m in range(max(i - 1, 0), min(i + 2, rows)):
            for n in range(max(j - 1, 0), min(j + 2, cols)):
                if classes[m, n] == 50:
                    classes[m, n] = 255
                    queue.append((m, n))
    return result
