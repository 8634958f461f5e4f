"""The OpenCV side of the folder benchmark (bench/batch.py), in the benchmark's own
environment (.venv-bench), never in a process that loads kestrix.

    python bench/batch_peer.py make FOLDER   # the benchmark folder, unless it is there
    python bench/batch_peer.py run FOLDER OUT

make: 24 JPEG photos of 4000 x 3000 in FOLDER/photos and 24 PNG frames of 1080 x 1920 in
FOLDER/frames, from the photographs shipped with scikit-image. run: the plain script a
user would write: a multiprocessing.Pool(2) whose workers read each file as gray, blur,
run cv2.Canny and write a PNG under OUT at the same relative path.
"""

import multiprocessing
import pathlib
import sys

import cv2
import numpy as np
import skimage.data

PHOTOS, FRAMES = 24, 24
SOURCES = ["astronaut", "coffee", "chelsea", "rocket", "camera", "hubble_deep_field"]


def gray(name):
    image = getattr(skimage.data, name)()
    return cv2.cvtColor(image, cv2.COLOR_RGB2GRAY) if image.ndim == 3 else image


def make(folder):
    if (folder / "complete").exists():
        return
    rng = np.random.default_rng(2026)
    for kind, count, (height, width), extension in [
        ("photos", PHOTOS, (3000, 4000), ".jpg"),
        ("frames", FRAMES, (1080, 1920), ".png"),
    ]:
        (folder / kind).mkdir(parents=True, exist_ok=True)
        for number in range(count):
            source = gray(SOURCES[number % len(SOURCES)])
            # A different crop of each photograph, enlarged, with a little sensor noise.
            top, left = rng.integers(0, source.shape[0] // 4), rng.integers(0, source.shape[1] // 4)
            crop = source[top : top + source.shape[0] * 3 // 4, left : left + source.shape[1] * 3 // 4]
            image = cv2.resize(crop, (width, height), interpolation=cv2.INTER_CUBIC).astype(np.float32)
            image = np.clip(image + rng.normal(0, 2, image.shape), 0, 255).astype(np.uint8)
            quality = [cv2.IMWRITE_JPEG_QUALITY, 90] if extension == ".jpg" else []
            cv2.imwrite(str(folder / kind / f"{number:02}{extension}"), image, quality)
    (folder / "complete").write_text("")


def _start_worker():
    cv2.setNumThreads(1)  # the pool's processes are the parallelism


def edges(job):
    source, target = job
    image = cv2.imread(source, cv2.IMREAD_GRAYSCALE)
    result = cv2.Canny(cv2.GaussianBlur(image, (5, 5), 1.4), 50, 100, L2gradient=True)
    cv2.imwrite(target, result)


def run(folder, out):
    jobs = []
    for source in sorted(folder.rglob("*")):
        if source.suffix in (".jpg", ".png"):
            target = (out / source.relative_to(folder)).with_suffix(".png")
            target.parent.mkdir(parents=True, exist_ok=True)
            jobs.append((str(source), str(target)))
    with multiprocessing.Pool(2, initializer=_start_worker) as pool:
        pool.map(edges, jobs, chunksize=1)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(pathlib.Path(sys.argv[2]))
    else:
        run(pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]))
