"""The classic detector written out in NumPy from its definition, for bit-for-bit checks.

float32 NumPy arithmetic rounds every operation on its own and never fuses, so adding the
terms in the definition's order gives its exact numbers. Whole images, one step at a time.
"""

import math

import numpy as np

F32 = np.float32
T1, T2 = F32(0.41421356), F32(2.4142135)
BLUR = np.array([[2, 4, 5, 4, 2], [4, 9, 12, 9, 4], [5, 12, 15, 12, 5], [4, 9, 12, 9, 4], [2, 4, 5, 4, 2]], F32) / F32(159)
# OpenCV's Sobel kernels: smoothing weights s_-h..s_h and derivative weights d_1..d_h.
SOBEL = {3: ([1, 2, 1], [1]), 5: ([1, 4, 6, 4, 1], [2, 1]), 7: ([1, 6, 15, 20, 15, 6, 1], [5, 4, 1])}
PAD_MODES = {"nearest": "edge", "mirror": "reflect", "reflect": "symmetric", "constant": "constant"}


def extend(x, rows, cols, border):
    """x seen `rows` and `cols` beyond its edges by the border rule; "valid" sees nothing."""
    if border == "valid":
        return x
    return np.pad(x, ((rows, rows), (cols, cols)), mode=PAD_MODES[border])


def window(p, di, dj, shape):
    """The part of the extended `p` at offset (di, dj) from each output pixel."""
    return p[di : di + shape[0], dj : dj + shape[1]]


def out_shape(x, rows, cols, border):
    return (x.shape[0] - 2 * rows, x.shape[1] - 2 * cols) if border == "valid" else x.shape


def blur_pass(x, border):
    p, shape = extend(x, 2, 2, border), out_shape(x, 2, 2, border)
    total = np.zeros(shape, F32)
    for m in range(5):
        for n in range(5):
            total = total + window(p, m, n, shape) * BLUR[m, n]
    return total


def gaussian_weights(sigma):
    r = math.floor(4 * sigma + 0.5)
    e = [math.exp(-(k * k) / (2.0 * sigma * sigma)) for k in range(r + 1)]
    total = 0.0
    for j in range(-r, r + 1):
        total += e[abs(j)]
    return [F32(v / total) for v in e]


def gaussian_pass(x, w, along_rows, border):
    r = len(w) - 1
    rows, cols = (0, r) if along_rows else (r, 0)
    p, shape = extend(x, rows, cols, border), out_shape(x, rows, cols, border)

    def at(k):
        return window(p, rows, cols + k, shape) if along_rows else window(p, rows + k, cols, shape)

    acc = w[0] * at(0)
    for k in range(1, r + 1):
        acc = acc + w[k] * (at(-k) + at(k))
    return acc


def smooth(x, blur, sigma, border):
    if sigma is None:
        for _ in range(blur):
            x = blur_pass(x, border)
        return x
    if sigma == 0:
        return x
    w = gaussian_weights(sigma)
    return gaussian_pass(gaussian_pass(x, w, True, border), w, False, border)


def erode(mask, r):
    """True where the mask holds on the whole (2r + 1)² square, beyond the image inside."""
    p = np.pad(mask, r, constant_values=True)
    rows, cols = mask.shape
    across = np.ones((rows + 2 * r, cols), bool)
    for n in range(2 * r + 1):
        across &= p[:, n : n + cols]
    out = np.ones(mask.shape, bool)
    for m in range(2 * r + 1):
        out &= across[m : m + rows]
    return out


def smoothed(x, mask, blur, sigma, border):
    plain = smooth(x, blur, sigma, border)
    if mask is None:
        return plain
    ones = mask.astype(F32)
    weighted, weight = smooth(x * ones, blur, sigma, border), smooth(ones, blur, sigma, border)
    radius = 2 * blur if sigma is None else math.floor(4 * sigma + 0.5) if sigma > 0 else 0
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = np.where(weight == 0, F32(0), weighted / weight)
    return np.where(erode(mask, radius), plain, ratio)


def gradient(s, border, norm, aperture):
    weights, diffs = SOBEL[aperture]
    h = aperture // 2
    p, shape = extend(s, h, h, border), out_shape(s, h, h, border)

    def sobel(along_x):
        def at(across, along):
            return window(p, h + across, h + along, shape) if along_x else window(p, h + along, h + across, shape)

        total = None
        for i in range(-h, h + 1):
            t = F32(diffs[0]) * (at(i, 1) - at(i, -1))
            for j in range(2, h + 1):
                t = t + F32(diffs[j - 1]) * (at(i, j) - at(i, -j))
            term = F32(weights[i + h]) * t
            total = term if total is None else total + term
        return total

    gx, gy = sobel(True), sobel(False)
    m = np.sqrt(gx * gx + gy * gy) if norm == "L2" else np.abs(gx) + np.abs(gy)
    return gx, gy, m


def grow(edges, marked):
    """The marked pixels 8-connected to `edges` through marked pixels."""
    while True:
        p = np.pad(edges, 1)
        rows, cols = edges.shape
        grown = edges.copy()
        for di in range(3):
            for dj in range(3):
                grown |= p[di : di + rows, dj : dj + cols]
        grown &= marked
        if (grown == edges).all():
            return edges
        edges = grown


def canny_classic(image, low, high, *, blur=None, sigma=None, border="nearest", norm="L2", aperture=3, mask=None,
                  quantiles=False):
    """The edges (uint8, 255 at edges) of a gray (H, W) or colour (H, W, 3 | 4) image."""
    if blur is None and sigma is None:
        blur = 1
    image = np.asarray(image)
    channels = image[..., None] if image.ndim == 2 else image[..., :3]
    gx = gy = m = None
    with np.errstate(invalid="ignore", over="ignore"):
        for c in range(channels.shape[2]):
            x = np.ascontiguousarray(channels[..., c], dtype=F32)
            cgx, cgy, cm = gradient(smoothed(x, mask, blur or 0, sigma, border), border, norm, aperture)
            if m is None:
                gx, gy, m = cgx, cgy, cm
            else:
                larger = cm > m
                gx, gy, m = np.where(larger, cgx, gx), np.where(larger, cgy, gy), np.where(larger, cm, m)
        ax, ay = np.abs(gx), np.abs(gy)
        horizontal = ay < ax * T1
        vertical = ~horizontal & (ay > ax * T2)
        diagonal = ~horizontal & ~vertical
        falling = diagonal & ((gx > 0) == (gy > 0))
        rising = diagonal & ~falling
        rows, cols = m.shape
        p = np.pad(m, 1)

        def at(di, dj):
            return p[1 + di : 1 + di + rows, 1 + dj : 1 + dj + cols]

        keep = (
            (horizontal & (m > at(0, -1)) & (m >= at(0, 1)))
            | (vertical & (m > at(-1, 0)) & (m >= at(1, 0)))
            | (falling & (m > at(-1, -1)) & (m > at(1, 1)))
            | (rising & (m > at(-1, 1)) & (m > at(1, -1)))
        )
    candidate = np.ones(m.shape, bool)
    if border == "valid":
        candidate[[0, -1], :] = False
        candidate[:, [0, -1]] = False
    if mask is not None:
        candidate &= erode(mask, 1)
    if quantiles:
        population = np.sort(m[candidate & ~np.isnan(m)])
        if population.size == 0:
            return np.zeros(image.shape[:2], np.uint8)
        low = population[math.floor(low * (population.size - 1))]
        high = population[math.floor(high * (population.size - 1))]
    low, high = F32(low), F32(high)
    keep &= candidate
    edges = grow(keep & (m > high), keep & (m > low))
    result = np.zeros(image.shape[:2], np.uint8)
    b = (image.shape[0] - rows) // 2
    result[b : b + rows, b : b + cols] = np.where(edges, 255, 0)
    return result
