"""Times the peers (OpenCV, scikit-image) on the benchmark images, one thread.

Runs in the benchmark's own environment (.venv-bench), never in a process that loads
_kestrix. Also makes the images: a photograph shipped with scikit-image and the
project's synthetic sample scene, each resized to every benchmark size.

    python bench/peers.py OUT_DIR SAMPLE_PNG HEIGHTxWIDTH ...
"""

import json
import pathlib
import sys

import cv2
import numpy as np
import skimage.data
import skimage.feature

from timing import median_seconds

cv2.setNumThreads(1)

BLUR = np.array(
    [[2, 4, 5, 4, 2], [4, 9, 12, 9, 4], [5, 12, 15, 12, 5], [4, 9, 12, 9, 4], [2, 4, 5, 4, 2]], dtype=np.float32
) / np.float32(159)
LOW, HIGH = 20, 50
BIG = (10000, 10000)  # for the peak memory of our whole pipeline


def sobel_magnitude(image):
    gx = cv2.Sobel(image, cv2.CV_32F, 1, 0, ksize=3)
    gy = cv2.Sobel(image, cv2.CV_32F, 0, 1, ksize=3)
    return cv2.magnitude(gx, gy)


def opencv_canny(image8):
    return cv2.Canny(cv2.GaussianBlur(image8, (5, 5), 1.4), LOW, HIGH, L2gradient=True)


def main(out, sample, sizes):
    (out / "big").mkdir(parents=True, exist_ok=True)
    sources = {"photo": skimage.data.camera(), "synthetic": cv2.imread(str(sample), cv2.IMREAD_GRAYSCALE)}
    results = {}
    for source, original in sources.items():
        for height, width in sizes:
            image8 = cv2.resize(original, (width, height), interpolation=cv2.INTER_LINEAR)
            name = f"{source}-{height}x{width}"
            cv2.imwrite(str(out / f"{name}.png"), image8)
            image = image8.astype(np.float32)
            results[name] = {
                "cv2.filter2D": median_seconds(lambda: cv2.filter2D(image, -1, BLUR)),
                "cv2.Sobel x2 + cv2.magnitude": median_seconds(lambda: sobel_magnitude(image)),
                "cv2.GaussianBlur + cv2.Canny": median_seconds(lambda: opencv_canny(image8)),
                "skimage.feature.canny": median_seconds(
                    lambda: skimage.feature.canny(image, sigma=1.4, low_threshold=LOW, high_threshold=HIGH)
                ),
                "copy": median_seconds(lambda: image.copy()),
            }
            print(f"peers: {name} done", file=sys.stderr, flush=True)
    big = cv2.resize(sources["photo"], BIG, interpolation=cv2.INTER_LINEAR)
    cv2.imwrite(str(out / "big" / "photo-10000x10000.png"), big, [cv2.IMWRITE_PNG_COMPRESSION, 1])
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    sizes = [tuple(int(n) for n in size.split("x")) for size in sys.argv[3:]]
    main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sizes)
