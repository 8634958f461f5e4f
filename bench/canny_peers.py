"""Times the peers of kestrix.canny on the detector benchmark's images.

Runs in the benchmark's own environment (.venv-bench), never in a process that loads
_kestrix or kestrix. Makes the images too: a photograph shipped with scikit-image and the
project's synthetic sample scene, each resized to every size, written as 8-bit PNGs.

    python bench/canny_peers.py OUT_DIR SAMPLE_PNG [--skimage] HEIGHTxWIDTH ...

Prints JSON: per image, OpenCV's GaussianBlur(5 × 5, 1.4) + Canny(L2) with its default
threads and with one, and (with --skimage) skimage.feature.canny(sigma=1.4). With
--options, also the peers of the detector's options (option_peers), under "options".
"""

import json
import pathlib
import sys

import cv2
import numpy as np
import skimage.data
import skimage.feature

from timing import median_seconds

LOW, HIGH = 20, 50


def opencv_canny(image):
    return cv2.Canny(cv2.GaussianBlur(image, (5, 5), 1.4), LOW, HIGH, L2gradient=True)


def sources(sample):
    return {"photo": skimage.data.camera(), "synthetic": cv2.imread(str(sample), cv2.IMREAD_GRAYSCALE)}


def option_peers(out, with_skimage):
    """OpenCV without its blur, after a Gaussian of sigma 2, and on a blurred colour image;
    (with_skimage) skimage with sigma 2; at the sizes of the options' rows. Writes the
    colour image (an RGB photograph at 12 MP) as colour-3000x4000.npy for the other side."""
    photo = skimage.data.camera()
    big = cv2.resize(photo, (4000, 3000), interpolation=cv2.INTER_LINEAR)
    hd = cv2.resize(photo, (1920, 1080), interpolation=cv2.INTER_LINEAR)
    colour = cv2.resize(skimage.data.astronaut(), (4000, 3000), interpolation=cv2.INTER_LINEAR)
    np.save(out / "colour-3000x4000.npy", colour)
    blurred = cv2.GaussianBlur(colour, (5, 5), 1.4)
    floats = hd.astype("float32")
    timings = {
        "cv2.Canny 3000x4000": median_seconds(lambda: cv2.Canny(big, LOW, HIGH, L2gradient=True)),
        "cv2 sigma 2 1080x1920": median_seconds(
            lambda: cv2.Canny(cv2.GaussianBlur(hd, (0, 0), 2), LOW, HIGH, L2gradient=True)
        ),
        "cv2.Canny colour 3000x4000": median_seconds(lambda: cv2.Canny(blurred, LOW, HIGH, L2gradient=True)),
    }
    if with_skimage:
        timings["skimage sigma 2 1080x1920"] = median_seconds(
            lambda: skimage.feature.canny(floats, sigma=2, low_threshold=LOW, high_threshold=HIGH), least=3
        )
    return timings


def main(out, sample, sizes, with_skimage, with_options):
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
    if with_options:
        cv2.setNumThreads(default_threads)
        results["options"] = option_peers(out, with_skimage)
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    arguments = sys.argv[3:]
    flags = {"--skimage", "--options"}
    sizes = [tuple(int(n) for n in size.split("x")) for size in arguments if size not in flags]
    main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sizes, "--skimage" in arguments, "--options" in arguments)
