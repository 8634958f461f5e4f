"""OpenCV's Canny edges of a few photographs, for the agreement rows of bench/package.py.

Runs in the benchmark's own environment (.venv-bench), never beside _kestrix. Writes each
photograph as an 8-bit gray PNG and, per threshold pair, OpenCV's edge map beside it:

    python bench/peer_edges.py OUT_DIR LOW,HIGH ...
"""

import pathlib
import sys

import cv2
import skimage.color
import skimage.data
import skimage.util


def photographs():
    yield "camera", skimage.data.camera()
    for name in ("astronaut", "coffee", "chelsea"):
        yield name, skimage.util.img_as_ubyte(skimage.color.rgb2gray(getattr(skimage.data, name)()))


def main(out, pairs):
    out.mkdir(parents=True, exist_ok=True)
    for name, gray in photographs():
        cv2.imwrite(str(out / f"{name}.png"), gray)
        blurred = cv2.GaussianBlur(gray, (5, 5), 1.4)
        for low, high in pairs:
            edges = cv2.Canny(blurred, low, high, L2gradient=True)
            cv2.imwrite(str(out / f"{name}-cv2-{low}-{high}.png"), edges)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]), [tuple(int(v) for v in pair.split(",")) for pair in sys.argv[2:]])
