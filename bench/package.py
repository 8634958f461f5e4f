"""The package's boundary costs, its detector beside OpenCV's edges, and the example.

    scripts/bench.sh   (runs this after bench/run.py)

- kestrix.gaussian_blur(array) against _kestrix.gaussian_blur(tensor), and to_numpy /
  from_numpy against a plain array copy, at 1080 × 1920;
- two Python threads each running kestrix.canny (threads=1) on its own image, against one;
- how far kestrix.canny (classic) agrees with cv2.GaussianBlur(5 × 5, 1.4) + cv2.Canny(L2)
  on photographs: the share of our edge pixels with an OpenCV edge pixel within one pixel,
  and the other way round;
- examples/edge_detect.py on a 3000 × 4000 image: the stages and the PNG encoding.

Writes bench/package.json and prints a Markdown table.
"""

import json
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np

import _kestrix as k
import kestrix
from run import quiet_stdout
from timing import median_seconds

ROOT = pathlib.Path(__file__).resolve().parents[1]
PAIRS = [(20, 50), (50, 100), (100, 200)]


def boundary(rng):
    image = rng.integers(0, 256, size=(1080, 1920)).astype(np.float32)
    tensor = kestrix.from_numpy(image)
    with quiet_stdout():
        module_blur = median_seconds(lambda: k.gaussian_blur(tensor))
    copy = median_seconds(lambda: image.copy())
    return {
        "kestrix.gaussian_blur / _kestrix.gaussian_blur": median_seconds(lambda: kestrix.gaussian_blur(image))
        / module_blur,
        "to_numpy / array.copy()": median_seconds(lambda: kestrix.to_numpy(tensor)) / copy,
        "from_numpy / array.copy()": median_seconds(lambda: kestrix.from_numpy(image)) / copy,
    }


def two_threads(rng):
    """Wall time of one canny call, and of two at once on two Python threads."""
    images = [rng.integers(0, 256, size=(1080, 1920), dtype=np.uint8) for _ in range(2)]

    def one():
        kestrix.canny(images[0], 20, 50, threads=1)

    def both():
        workers = [threading.Thread(target=kestrix.canny, args=(image, 20, 50), kwargs={"threads": 1}) for image in images]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    single, double = median_seconds(one), median_seconds(both)
    return {"one call (ms)": single * 1e3, "two threads, one call each (ms)": double * 1e3,
            "throughput gain": 2 * single / double}


def near(edges):
    """Pixels within one pixel (8-neighbourhood) of an edge pixel."""
    padded = np.pad(edges, 1)
    rows, cols = edges.shape
    return np.logical_or.reduce([padded[i : i + rows, j : j + cols] for i in range(3) for j in range(3)])


def agreement(folder):
    folder = folder / "photographs"
    python = ROOT / ".venv-bench" / "bin" / "python"
    subprocess.run([str(python), str(ROOT / "bench" / "peer_edges.py"), str(folder)]
                   + [f"{low},{high}" for low, high in PAIRS], check=True)
    results = {}
    for photo in sorted(p for p in folder.glob("*.png") if "-cv2-" not in p.name):
        gray = kestrix.imread(photo)
        for low, high in PAIRS:
            ours = kestrix.canny(gray, low, high) > 0
            theirs = kestrix.imread(folder / f"{photo.stem}-cv2-{low}-{high}.png") > 0
            # Both leave out a border where their filters do not fit; compare inside ours.
            b = 3
            ours, theirs = ours[b:-b, b:-b], theirs[b:-b, b:-b]
            results[f"{photo.stem} {gray.shape[0]}x{gray.shape[1]} {low}/{high}"] = {
                "ours near cv2": float((ours & near(theirs)).sum() / max(1, ours.sum())),
                "cv2 near ours": float((theirs & near(ours)).sum() / max(1, theirs.sum())),
                "ours edge share": float(ours.mean()),
                "cv2 edge share": float(theirs.mean()),
            }
    return results


def example(folder, rng):
    """The example's stages on a 3000 × 4000 image made from the sample, in a process of its own."""
    sample = kestrix.imread(ROOT / "examples" / "sample.png")
    rows = np.linspace(0, sample.shape[0] - 1, 3000).astype(int)
    cols = np.linspace(0, sample.shape[1] - 1, 4000).astype(int)
    big = np.clip(sample[np.ix_(rows, cols)] + rng.normal(0, 3, (3000, 4000)), 0, 255).astype(np.uint8)
    path = folder / "example-3000x4000.png"
    kestrix.imwrite(path, big)
    start = time.perf_counter()
    finished = subprocess.run([sys.executable, str(ROOT / "examples" / "edge_detect.py"), "--image", str(path),
                               "--out", str(folder / "example-out")], check=True, capture_output=True, text=True)
    total = time.perf_counter() - start
    stages_ms = sum(float(line.split("ms")[0].split()[-1]) for line in finished.stdout.splitlines() if "->" in line)
    return {"whole run (s)": total, "stages, without reading and writing (ms)": stages_ms}


def main():
    folder = ROOT / "build" / "bench-package"
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(8)
    results = {"boundary": boundary(rng), "two threads": two_threads(rng), "agreement": agreement(folder),
               "example": example(folder, rng)}
    lines = ["| measure | value |", "|---|---:|"]
    lines += [f"| {name} | {value:.2f} |" for name, value in results["boundary"].items()]
    lines += [f"| canny 1080 × 1920: {name} | {value:.2f} |" for name, value in results["two threads"].items()]
    lines += [f"| example on 3000 × 4000: {name} | {value:.2f} |" for name, value in results["example"].items()]
    lines += ["", "| photograph, thresholds | ours near cv2 | cv2 near ours | our edge share | cv2 edge share |",
              "|---|---:|---:|---:|---:|"]
    lines += [f"| {name} | {v['ours near cv2']:.1%} | {v['cv2 near ours']:.1%} | {v['ours edge share']:.2%} | "
              f"{v['cv2 edge share']:.2%} |" for name, v in results["agreement"].items()]
    table = "\n".join(lines)
    print(table)
    with open(ROOT / "bench" / "package.json", "w") as out:
        json.dump({**results, "table": table}, out, indent=1)


if __name__ == "__main__":
    main()
