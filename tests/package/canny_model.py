"""kestrix.canny's classic mode written out in plain NumPy, one step of its definition at a time.

Slow on purpose: every filter is a loop over its terms in the definition's order, and every
operation is a float32 NumPy operation, which rounds on its own and never fuses a multiply
with an add, so the model's numbers are the library's numbers bit for bit.
"""

import collections
import math

import numpy as np

F32 = np.float32
T1, T2 = F32(0.41421356), F32(2.4142135)
BLUR_WEIGHTS = np.array(
    [[2, 4, 5, 4, 2], [4, 9, 12, 9, 4], [5, 12, 15, 12, 5], [4, 9, 12, 9, 4], [2, 4, 5, 4, 2]], dtype=F32
)
# Sobel's smoothing weights s_-h..s_h and derivative weights d_1..d_h for each aperture.
SOBEL = {
    3: ([1, 2, 1], [1]),
    5: ([1, 4, 6, 4, 1], [2, 1]),
    7: ([1, 6, 15, 20, 15, 6, 1], [5, 4, 1]),
}
# scipy.ndimage's border names and numpy.pad's modes for the same extension.
PAD_MODES = {"nearest": "edge", "mirror": "reflect", "reflect": "symmetric", "constant": "constant"}


def default_thresholds(dtype):
    """0.1 and 0.2 times the largest value of an integer dtype, or of 1.0 for float and bool."""
    dtype = np.dtype(dtype)
    top = float(np.iinfo(dtype).max) if dtype.kind in "iu" else 1.0
    return 0.1 * top, 0.2 * top


def as_float32(image):
    """The pixels as float32, each the float nearest to its value; integers wider than 32
    bits and long doubles go through float64 first, as the library converts them."""
    image = np.asarray(image)
    if image.dtype.kind in "iu" and image.dtype.itemsize > 4 or image.dtype.itemsize > 8:
        image = image.astype(np.float64)
    with np.errstate(over="ignore"):
        return image.astype(F32)


def extend(image, border, rows, cols):
    """``image`` with ``rows`` more on top and bottom and ``cols`` more left and right."""
    if border == "valid":
        return image
    return np.pad(image, ((rows, rows), (cols, cols)), mode=PAD_MODES[border])


def correlate(image, kernel, border):
    """sum of kernel[m, n] * pixel, the terms in kernel order, from 0."""
    kh, kw = kernel.shape
    padded = extend(image, border, kh // 2, kw // 2)
    rows, cols = padded.shape[0] - kh + 1, padded.shape[1] - kw + 1
    total = np.zeros((rows, cols), dtype=F32)
    for m in range(kh):
        for n in range(kw):
            total = total + kernel[m, n] * padded[m : m + rows, n : n + cols]
    return total


def gaussian_weights(sigma):
    """w_0..w_r: each exp(-k²/2σ²) over their sum for k = -r..r, in double, then rounded."""
    r = math.floor(4 * sigma + 0.5)
    e = [math.exp(-(k * k) / (2 * sigma * sigma)) for k in range(-r, r + 1)]
    total = 0.0
    for value in e:
        total += value
    return [F32(e[r + k] / total) for k in range(r + 1)]


def symmetric_pass(image, weights, border, axis):
    """acc = w_0·x_0, then acc + w_k·(x_-k + x_+k) for k = 1..r, along one axis."""
    r = len(weights) - 1
    pad = (r, 0) if axis == 0 else (0, r)
    padded = extend(image, border, *pad)
    length = padded.shape[axis] - 2 * r

    def at(k):
        index = [slice(None), slice(None)]
        index[axis] = slice(r + k, r + k + length)
        return padded[tuple(index)]

    acc = weights[0] * at(0)
    for k in range(1, r + 1):
        acc = acc + weights[k] * (at(-k) + at(k))
    return acc


def smooth(channel, blur, sigma, border):
    """Step 3: ``blur`` passes of the 5 × 5 kernel, or the separable Gaussian of ``sigma``."""
    if sigma is not None:
        if sigma == 0:
            return channel
        weights = gaussian_weights(sigma)
        return symmetric_pass(symmetric_pass(channel, weights, border, axis=1), weights, border, axis=0)
    kernel = BLUR_WEIGHTS / F32(159)
    for _ in range(blur):
        channel = correlate(channel, kernel, border)
    return channel


def smoothing_radius(blur, sigma):
    """How far the smoothing reaches: 2 per pass of the 5 × 5 kernel, or r of the Gaussian."""
    return 2 * blur if sigma is None else math.floor(4 * sigma + 0.5)


def erode(mask, radius):
    """Pixels whose (2·radius + 1)² square lies in the mask; beyond the image counts as inside."""
    padded = np.pad(mask, radius, constant_values=True)
    rows, cols = mask.shape
    eroded = np.ones_like(mask)
    for di in range(2 * radius + 1):
        for dj in range(2 * radius + 1):
            eroded &= padded[di : di + rows, dj : dj + cols]
    return eroded


def masked_smooth(channel, mask, blur, sigma, border):
    """Step 9: plain smoothing well inside the mask, normalized smoothing of x·M elsewhere."""
    plain = smooth(channel, blur, sigma, border)
    weight = mask.astype(F32)
    numerator = smooth(channel * weight, blur, sigma, border)
    denominator = smooth(weight, blur, sigma, border)
    with np.errstate(divide="ignore", invalid="ignore"):
        normalized = np.where(denominator == 0, F32(0), numerator / denominator)
    return np.where(erode(mask, smoothing_radius(blur, sigma)), plain, normalized)


def gradients(s, aperture, border):
    """Step 4: Sobel with the differences first, gx along columns and gy along rows."""
    weights, derivative = SOBEL[aperture]
    h = aperture // 2
    padded = extend(s, border, h, h)
    rows, cols = padded.shape[0] - 2 * h, padded.shape[1] - 2 * h

    def at(di, dj):
        return padded[h + di : h + di + rows, h + dj : h + dj + cols]

    def sobel(pixel):
        total = None
        for i in range(-h, h + 1):
            t = None
            for j in range(1, h + 1):
                term = F32(derivative[j - 1]) * (pixel(i, j) - pixel(i, -j))
                t = term if t is None else t + term
            term = F32(weights[i + h]) * t
            total = term if total is None else total + term
        return total

    gx = sobel(lambda i, j: at(i, j))
    gy = sobel(lambda i, j: at(j, i))
    return gx, gy


def magnitude(gx, gy, norm):
    if norm == "L2":
        return np.sqrt(gx * gx + gy * gy)
    return np.abs(gx) + np.abs(gy)


def neighbours(m, di, dj):
    """m moved so that each pixel sees the one at (di, dj) from it; 0 beyond the image."""
    padded = np.pad(m, 1)
    rows, cols = m.shape
    return padded[1 + di : 1 + di + rows, 1 + dj : 1 + dj + cols]


def suppress(m, gx, gy):
    """Step 6: the pixels that are a maximum across their gradient's sector."""
    ax, ay = np.abs(gx), np.abs(gy)
    horizontal = ay < ax * T1
    vertical = ~horizontal & (ay > ax * T2)
    diagonal = ~horizontal & ~vertical
    falling = diagonal & ((gx > 0) == (gy > 0))
    rising = diagonal & ~falling
    kept = horizontal & (m > neighbours(m, 0, -1)) & (m >= neighbours(m, 0, 1))
    kept |= vertical & (m > neighbours(m, -1, 0)) & (m >= neighbours(m, 1, 0))
    kept |= falling & (m > neighbours(m, -1, -1)) & (m > neighbours(m, 1, 1))
    kept |= rising & (m > neighbours(m, -1, 1)) & (m > neighbours(m, 1, -1))
    return kept


def quantile(values, q):
    """sorted(values)[floor(q·(N − 1))], numpy.quantile's method "lower"."""
    ordered = np.sort(values)
    return ordered[math.floor(q * (len(ordered) - 1))]


def hysteresis(strong, weak):
    """The strong pixels and the weak ones 8-connected to them through weak pixels."""
    rows, cols = strong.shape
    edges = strong.copy()
    queue = collections.deque(zip(*np.nonzero(strong)))
    while queue:
        i, j = queue.popleft()
        for m in range(max(i - 1, 0), min(i + 2, rows)):
            for n in range(max(j - 1, 0), min(j + 2, cols)):
                if weak[m, n] and not edges[m, n]:
                    edges[m, n] = True
                    queue.append((m, n))
    return edges


def check(image, blur, sigma, border, norm, aperture, mask):
    if image.ndim not in (2, 3) or image.ndim == 3 and image.shape[2] not in (3, 4):
        raise ValueError(f"image must be (H, W), (H, W, 3) or (H, W, 4), got shape {image.shape}")
    if blur is not None and sigma is not None:
        raise ValueError("blur and sigma exclude each other")
    if border not in (*PAD_MODES, "valid") or norm not in ("L1", "L2") or aperture not in SOBEL:
        raise ValueError(f"unknown border={border!r}, norm={norm!r} or aperture={aperture!r}")
    if mask is not None and (border == "valid" or np.shape(mask) != image.shape[:2]):
        raise ValueError("mask needs the image's (H, W) and a border other than 'valid'")
    side = 2 * (smoothing_radius(1 if blur is None and sigma is None else blur, sigma) + aperture // 2) + 1
    if border == "valid" and min(image.shape[:2]) < side:
        raise ValueError(f"border='valid' needs at least {side} rows and columns, got shape {image.shape}")


def canny_model(
    image, low, high, *, blur=None, sigma=None, border="nearest", norm="L2", aperture=3, mask=None, quantiles=False
):
    """Edges of ``image`` (uint8, 255 at edges) as the classic detector defines them."""
    image = np.asarray(image)
    check(image, blur, sigma, border, norm, aperture, mask)
    if blur is None and sigma is None:
        blur = 1
    rows, cols = image.shape[:2]
    pixels = as_float32(image).reshape(rows, cols, -1)[:, :, :3]
    with np.errstate(all="ignore"):  # infinities and NaN follow IEEE rules, as in the library
        best = None
        for c in range(pixels.shape[2]):
            channel = pixels[:, :, c]
            if mask is None:
                s = smooth(channel, blur, sigma, border)
            else:
                s = masked_smooth(channel, np.asarray(mask, dtype=bool), blur, sigma, border)
            gx, gy = gradients(s, aperture, border)
            m = magnitude(gx, gy, norm)
            if best is None:
                best = [gx, gy, m]
            else:
                greater = m > best[2]
                best = [np.where(greater, new, old) for new, old in zip((gx, gy, m), best)]
        gx, gy, m = best
        possible = np.ones(m.shape, dtype=bool)
        if border == "valid":
            possible[[0, -1], :] = possible[:, [0, -1]] = False
        elif mask is not None:
            possible = erode(np.asarray(mask, dtype=bool), 1)
        kept = suppress(m, gx, gy) & possible
        if quantiles:
            population = m[possible & ~np.isnan(m)]
            if population.size == 0:
                return np.zeros((rows, cols), dtype=np.uint8)
            low, high = quantile(population, low), quantile(population, high)
        weak = kept & (m > F32(low))
        strong = kept & (m > F32(high))
        edges = hysteresis(strong, weak)
    result = np.zeros((rows, cols), dtype=np.uint8)
    top, left = (rows - m.shape[0]) // 2, (cols - m.shape[1]) // 2
    result[top : top + m.shape[0], left : left + m.shape[1]] = np.where(edges, 255, 0)
    return result
