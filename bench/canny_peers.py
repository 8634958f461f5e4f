"""Times the peers of kestrix.canny on the detector benchmark's images.

Runs in the benchmark's own environment (.venv-bench), never in a process that loads
_kestrix or kestrix. Makes the images too: a photograph shipped with scikit-image and the
project's synthetic sample scene, each resized to every size, written as 8-bit PNGs.

    python bench/canny_peers.py OUT_DIR SAMPLE_PNG [--skimage] HEIGHTxWIDTH ...

Prints JSON: per image, OpenCV's GaussianBlur(5 × 5, 1.4) + Canny(L2) with its default
threads and with one, and (with --skimage) skimage.feature.canny(sigma=1.4).
"""

import json
import pathlib
import sys

import cv2
import skimage.data
import skimage.feature

from timing import median_seconds

LOW, HIGH = 20, 50


def opencv_canny(image):
    return cv2.Canny(cv2.GaussianBlur(image, (5, 5), 1.4), LOW, HIGH, L2gradient=True)


def sources(sample):
    return {"photo": skimage.data.camera(), "synthetic": cv2.imread(str(sample), cv2.IMREAD_GRAYSCALE)}


def main(out, sample, sizes, with_skimage):
    out.mkdir(parents=True, exist_ok=True)
    default_threads = cv2.getNumThreads()
    results = {"cv2 default threads": default_threads}
    for source, original in sources(sample).items():
        for height, width in sizes:
            image = cv2.resize(original, (width, height), interpolation=cv2.INTER_LINEAR)
            name = f"{source}-{height}x{width}"
            path = out / f"{name}.png"
            if not path.exists():
                cv2.imwrite(str(path), image, [cv2.IMWRITE_PNG_COMPRESSION, 1])
            big = height * width > 3_000_000
            cv2.setNumThreads(default_threads)
            timings = {"cv2 default threads": median_seconds(lambda: opencv_canny(image))}
            cv2.setNumThreads(1)
            timings["cv2 one thread"] = median_seconds(lambda: opencv_canny(image))
            if with_skimage:
                floats = image.astype("float32")
                timings["skimage"] = median_seconds(
                    lambda: skimage.feature.canny(floats, sigma=1.4, low_threshold=LOW, high_threshold=HIGH),
                    budget=0.0 if big else 1.0,
                    least=1 if big else 3,
                )
            results[name] = timings
            print(f"canny peers: {name} done", file=sys.stderr, flush=True)
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    arguments = sys.argv[3:]
    flag = "--skimage" in arguments
    sizes = [tuple(int(n) for n in size.split("x")) for size in arguments if size != "--skimage"]
    main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sizes, flag)
