"""The classic detector written out in NumPy from its definition, for bit-for-bit checks.

float32 NumPy arithmetic rounds every operation on its own and never fuses, so adding the
terms in the library's order gives its exact numbers.
"""

import numpy as np

import reference as ref
from reference import F32

T1, T2 = F32(0.41421356), F32(2.4142135)


def dilate(mask):
    """Each pixel or any of its eight neighbours."""
    padded = np.pad(mask, 1)
    rows, cols = mask.shape
    grown = np.zeros_like(mask)
    for di in range(3):
        for dj in range(3):
            grown |= padded[di : di + rows, dj : dj + cols]
    return grown


@ref.quiet
def canny_classic(image, low, high, blur=1):
    image = np.asarray(image, dtype=F32)
    blurred = ref.gaussian_blur(image, blur)
    gx, gy = ref.conv(blurred, ref.SOBEL_X), ref.conv(blurred, ref.SOBEL_Y)
    m = np.sqrt(gx * gx + gy * gy)
    ax, ay = np.abs(gx), np.abs(gy)
    horizontal = ay <= ax * T1
    vertical = ~horizontal & (ay >= ax * T2)
    falling = ~horizontal & ~vertical & (((gx > 0) & (gy > 0)) | ((gx < 0) & (gy < 0)))
    rising = ~horizontal & ~vertical & ~falling

    rows, cols = m.shape
    keep = np.zeros_like(m, dtype=bool)
    v = m[1:-1, 1:-1]

    def at(di, dj):
        return m[1 + di : rows - 1 + di, 1 + dj : cols - 1 + dj]

    for line, (di, dj) in ((horizontal, (0, -1)), (vertical, (-1, 0)), (falling, (-1, -1)), (rising, (-1, 1))):
        kept = (v > at(di, dj)) & (v >= at(-di, -dj))
        keep[1:-1, 1:-1] |= line[1:-1, 1:-1] & kept
    strong = keep & (m >= F32(high))
    marked = keep & (m >= F32(low))
    edges = strong
    while True:
        grown = dilate(edges) & marked
        if (grown == edges).all():
            break
        edges = grown
    b = 2 * blur + 1
    result = np.zeros(image.shape, dtype=np.uint8)
    result[b : image.shape[0] - b, b : image.shape[1] - b] = np.where(edges, 255, 0)
    return result
