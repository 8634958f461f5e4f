"""Start-up: `import kestrix` against `import numpy` (the package's names load on first
use, so also the import of its detector, which loads NumPy), and `kestrix edges` on one
small image against the five-line OpenCV script that does the same, each a fresh process.

The two sides of a row run alternately, many times, so that both see the same state of a
machine shared with other work; medians and their ratio are written to bench/startup.json.
Run by scripts/bench.sh (the OpenCV script runs in .venv-bench, which has opencv-python).
"""

import json
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
KESTRIX_PYTHON = ROOT / ".venv" / "bin" / "python"
BENCH_PYTHON = ROOT / ".venv-bench" / "bin" / "python"
IMAGE = ROOT / "examples" / "images" / "shapes.png"
RUNS = 41

OPENCV_SCRIPT = """
import sys, cv2
image = cv2.imread(sys.argv[1], cv2.IMREAD_GRAYSCALE)
edges = cv2.Canny(cv2.GaussianBlur(image, (5, 5), 0), 50, 100)
cv2.imwrite(sys.argv[2], edges)
"""


def wall(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def alternate(ours, theirs):
    """Median seconds of both commands, run in turn RUNS times after one warming run each."""
    wall(ours), wall(theirs)
    times = {"ours": [], "theirs": []}
    for _ in range(RUNS):
        times["ours"].append(wall(ours))
        times["theirs"].append(wall(theirs))
    ours_s, theirs_s = statistics.median(times["ours"]), statistics.median(times["theirs"])
    return {"ours_s": round(ours_s, 4), "theirs_s": round(theirs_s, 4), "ratio": round(ours_s / theirs_s, 3),
            "difference_ms": round(1000 * (ours_s - theirs_s), 1)}


def main():
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch, "in")
        folder.mkdir()
        (folder / IMAGE.name).write_bytes(IMAGE.read_bytes())
        rows = {
            "`import kestrix` / `import numpy`": alternate(
                [str(KESTRIX_PYTHON), "-c", "import kestrix"], [str(KESTRIX_PYTHON), "-c", "import numpy"]),
            "`from kestrix import canny` / `import numpy`": alternate(
                [str(KESTRIX_PYTHON), "-c", "from kestrix import canny"], [str(KESTRIX_PYTHON), "-c", "import numpy"]),
            "`kestrix edges` / OpenCV script, one 320 × 240 PNG": alternate(
                [str(KESTRIX_PYTHON.parent / "kestrix"), "edges", str(folder), "--out", os.path.join(scratch, "out"),
                 "--overwrite", "--quiet"],
                [str(BENCH_PYTHON), "-c", OPENCV_SCRIPT, str(IMAGE), os.path.join(scratch, "opencv.png")]),
        }
    table = "\n".join([
        "| row | kestrix (ms) | peer (ms) | ratio |",
        "|---|---:|---:|---:|",
        *(f"| {name} | {1000 * row['ours_s']:.0f} | {1000 * row['theirs_s']:.0f} | {row['ratio']:.2f} |"
          for name, row in rows.items()),
    ])
    result = {"image": IMAGE.relative_to(ROOT).as_posix(), "runs": RUNS, "rows": rows, "table": table}
    (ROOT / "bench" / "startup.json").write_text(json.dumps(result, indent=2) + "\n")
    print(table)


if __name__ == "__main__":
    main()
