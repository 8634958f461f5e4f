"""OpenCV's Canny edges of small 8-bit images, saved for tests that run without OpenCV.

Runs in the benchmark's own environment (.venv-bench, where PyPI's OpenCV and
scikit-image live) and writes tests/package/fixtures/opencv_canny.npz:

    .venv-bench/bin/python bench/opencv_fixtures.py

The file holds each input as ``image_<k>`` and, for every case, cv2.Canny's edges packed
along rows (numpy.packbits) as ``edges_<n>`` with the case's image index, thresholds,
L2gradient and apertureSize in the table arrays ``case_*``. Inputs are random images
from 1 × 1 up, crops of scikit-image's photographs, gray and colour, and a few made-up
windows whose gradients fall where OpenCV's integer arithmetic and kestrix's single
precision part ways (``limit_*``: a name, the window, OpenCV's edges, the threshold, L2gradient and the
pixels where the two differ).
"""

import pathlib
import sys

import cv2
import numpy as np
import skimage.data

ROOT = pathlib.Path(__file__).resolve().parents[1]
OUT = ROOT / "tests" / "package" / "fixtures" / "opencv_canny.npz"
THRESHOLDS = [(0, 0), (20, 50), (25.5, 51), (50, 100), (100, 200)]
# Aperture 5 gradients are 16 times larger on a step; the last pair keeps it selective.
THRESHOLDS_5 = THRESHOLDS + [(800, 2000)]


def smooth_noise(rng, shape, cell):
    """Blobs a few pixels across, so that thresholds pick some pixels and not others."""
    coarse = rng.integers(0, 256, size=(shape[0] // cell + 2, shape[1] // cell + 2, *shape[2:]), dtype=np.uint8)
    fine = cv2.resize(coarse, None, fx=cell, fy=cell, interpolation=cv2.INTER_LINEAR)
    return np.ascontiguousarray(fine.reshape(fine.shape[0], fine.shape[1], *shape[2:])[: shape[0], : shape[1]])


def random_images(rng):
    for shape in [(1, 1), (1, 5), (5, 1), (2, 2), (3, 7), (7, 3), (17, 13), (64, 64)]:
        yield rng.integers(0, 256, size=shape, dtype=np.uint8)
    yield rng.integers(0, 12, size=(31, 29), dtype=np.uint8)  # faint noise: the small thresholds matter
    yield smooth_noise(rng, (48, 40), 6)
    for shape in [(1, 1, 3), (2, 3, 3), (9, 6, 3), (24, 21, 3)]:
        yield rng.integers(0, 256, size=shape, dtype=np.uint8)
    yield smooth_noise(rng, (40, 36, 3), 5)


def photographs():
    """~128 × 128 crops where each photograph has detail; colour ones stay colour."""
    for name, top, left in [("camera", 60, 200), ("coins", 80, 100), ("page", 40, 120), ("moon", 250, 250)]:
        yield getattr(skimage.data, name)()[top : top + 128, left : left + 128]
    for name, top, left in [("astronaut", 30, 150), ("coffee", 150, 250), ("chelsea", 60, 160)]:
        yield np.ascontiguousarray(getattr(skimage.data, name)()[top : top + 112, left : left + 112, :3])


def limits():
    """Windows where a gradient sits in one of the gaps between OpenCV's integers and floats.

    Each was found by an integer program over the 8-bit pixels: the centre's gradient
    is given, and its neighbours' magnitudes are ordered so that the two ways of deciding
    lead to different pixels, listed after the threshold. apertureSize=5 throughout;
    aperture 3 has no such gradients.
    """
    # |gy|/|gx| = 577/1393 is above float32(tan 22.5°) but below OpenCV's 13573/2^15:
    # OpenCV suppresses along the row, kestrix along the diagonal.
    yield "sector 22.5", False, 0, [(3, 3)], np.array(
        [
            [0, 0, 0, 0, 0, 0, 0],
            [0, 0, 0, 0, 2, 0, 0],
            [0, 0, 0, 32, 0, 0, 0],
            [0, 18, 0, 0, 164, 1, 0],
            [5, 0, 100, 0, 0, 82, 0],
            [0, 5, 0, 0, 0, 0, 0],
            [0, 0, 0, 0, 0, 0, 0],
        ]
    )
    # |gy|/|gx| = 3363/1393 is above float32(tan 67.5°) but not above OpenCV's 79109/2^15.
    yield "sector 67.5", False, 0, [(3, 3)], np.array(
        [
            [0, 0, 0, 0, 0, 0, 0],
            [0, 0, 0, 0, 0, 2, 0],
            [0, 0, 0, 0, 0, 8, 252],
            [0, 0, 0, 0, 255, 0, 0],
            [0, 255, 196, 7, 0, 95, 0],
            [0, 3, 0, 1, 255, 0, 0],
            [0, 0, 0, 70, 0, 0, 0],
        ]
    )
    # Neighbours (2, 3) and (2, 4) have gx² + gy² = 25430336 and 25430338, whose float
    # square roots are the same: OpenCV keeps the second, kestrix the first.
    yield "magnitude tie", True, 0, [(2, 3), (2, 4)], np.array(
        [
            [0, 0, 0, 0, 0, 0, 1],
            [0, 0, 13, 0, 173, 255, 253],
            [0, 1, 0, 0, 0, 0, 1],
            [0, 0, 0, 0, 255, 125, 255],
            [0, 0, 4, 0, 87, 0, 0],
        ]
    )
    # (2, 3) has gx² + gy² = 4097² + 1, above OpenCV's floor(4097²), while its float
    # magnitude rounds to 4097.0, not above the threshold 4097.
    yield "threshold 4097", True, 4097, [(2, 3)], np.array(
        [
            [0, 0, 0, 0, 0, 0, 0],
            [0, 0, 0, 0, 0, 0, 0],
            [0, 0, 0, 0, 255, 173, 0],
            [0, 0, 0, 0, 0, 0, 0],
            [0, 1, 0, 0, 0, 0, 0],
        ]
    )


def canny(image, low, high, l2, aperture):
    return np.packbits(cv2.Canny(image, low, high, apertureSize=aperture, L2gradient=l2) > 0, axis=-1)


def main():
    rng = np.random.default_rng(20261216)
    arrays = {}
    table = {"case_image": [], "case_low": [], "case_high": [], "case_l2": [], "case_aperture": []}
    images = [*random_images(rng), *photographs()]
    for k, image in enumerate(images):
        arrays[f"image_{k}"] = image
        for aperture, pairs in ((3, THRESHOLDS), (5, THRESHOLDS_5)):
            for low, high in pairs:
                for l2 in (True, False):
                    arrays[f"edges_{len(table['case_image'])}"] = canny(image, low, high, l2, aperture)
                    for key, value in zip(table, (k, low, high, l2, aperture)):
                        table[key].append(value)
    names = []
    for n, (name, l2, threshold, differ, window) in enumerate(limits()):
        window = window.astype(np.uint8)
        names.append(name)
        arrays[f"limit_image_{n}"] = window
        arrays[f"limit_edges_{n}"] = canny(window, threshold, threshold, l2, 5)
        arrays[f"limit_threshold_{n}"] = np.float64(threshold)
        arrays[f"limit_l2_{n}"] = np.bool_(l2)
        arrays[f"limit_differ_{n}"] = np.array(differ)
    arrays["limit_name"] = np.array(names)
    arrays |= {key: np.array(values) for key, values in table.items()}
    arrays["opencv_version"] = np.array(cv2.__version__)
    OUT.parent.mkdir(parents=True, exist_ok=True)
    np.savez_compressed(OUT, **arrays)
    print(f"{OUT.relative_to(ROOT)}: {len(images)} images, {len(table['case_image'])} cases, "
          f"{len(names)} limits, {OUT.stat().st_size / 1024:.0f} KiB, OpenCV {cv2.__version__}", file=sys.stderr)


if __name__ == "__main__":
    main()
