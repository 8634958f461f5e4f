"""kestrix.canny on Dask arrays against the same work in memory.

    scripts/bench.sh                          (1 and 2 gigapixels, and 64 MP)
    .venv/bin/python bench/chunked.py --side 8192 --small 2048

- a zarr store of ``side`` × ``side`` uint8 (chunks 4096²) to an edges zarr store on a
  LocalCluster of two one-thread worker processes, against reading the store into memory,
  ``kestrix.canny(threads=2)`` and writing the store; peak resident memory of all the
  processes of each run (sampled with psutil);
- the same at twice the pixels: its time over the first, and its peak memory;
- ``small`` × ``small`` in memory wrapped with ``da.from_array`` (chunks 2048²) on the
  threaded scheduler, against ``kestrix.canny`` on the NumPy array.

Writes bench/chunked.json and prints a Markdown table.
"""

from __future__ import annotations

import argparse
import json
import math
import pathlib
import sys
import tempfile
import time

import dask.array as da
import numpy as np
import zarr

import kestrix

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
from large_image import PeakMemory, detect, make_image, scene  # noqa: E402

CHUNK = 4096


def in_memory(source: pathlib.Path, target: pathlib.Path) -> tuple[float, int]:
    with PeakMemory() as memory:
        start = time.perf_counter()
        image = zarr.open_array(str(source), mode="r")[...]
        edges = kestrix.canny(image, threads=2)
        zarr.create_array(str(target), data=edges, chunks=(CHUNK, CHUNK), overwrite=True)
        seconds = time.perf_counter() - start
    return seconds, memory.peak


def stores(folder: pathlib.Path, side: int) -> dict[str, float]:
    source = folder / f"image-{side}.zarr"
    make_image(source, side, CHUNK, 2)
    seconds, peak = detect(source, folder / f"edges-{side}.zarr", 2)
    memory_seconds, memory_peak = in_memory(source, folder / f"memory-{side}.zarr")
    return {"seconds": seconds, "peak GB": peak / 1e9, "in-memory seconds": memory_seconds, "in-memory peak GB": memory_peak / 1e9}


def wrapped(side: int) -> dict[str, float]:
    image = scene(side, CHUNK).compute()
    start = time.perf_counter()
    kestrix.canny(image)
    direct = time.perf_counter() - start
    start = time.perf_counter()
    kestrix.canny(da.from_array(image, chunks=2048)).compute(scheduler="threads")
    return {"dask seconds": time.perf_counter() - start, "numpy seconds": direct}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=32768, help="side of the first store (default 32768: 1 GP)")
    parser.add_argument("--small", type=int, default=8192, help="side of the in-memory array (default 8192: 64 MP)")
    args = parser.parse_args()
    results: dict[str, dict[str, float]] = {}
    with tempfile.TemporaryDirectory(dir=ROOT / "build") as scratch:
        folder = pathlib.Path(scratch)
        results["one"] = stores(folder, args.side)
        results["two"] = stores(folder, round(args.side * math.sqrt(2) / CHUNK) * CHUNK)
    results["wrapped"] = wrapped(args.small)
    (ROOT / "bench" / "chunked.json").write_text(json.dumps(results, indent=2) + "\n")
    one, two, small = results["one"], results["two"], results["wrapped"]
    print("| measure | value |\n|---|---|")
    print(f"| zarr → zarr on 2 workers / in memory, side {args.side} | {one['seconds'] / one['in-memory seconds']:.2f} |")
    print(f"| peak memory, all processes | {one['peak GB']:.2f} GB (in memory {one['in-memory peak GB']:.2f} GB) |")
    print(f"| twice the pixels: time / first | {two['seconds'] / one['seconds']:.2f} |")
    print(f"| twice the pixels: peak memory | {two['peak GB']:.2f} GB |")
    print(f"| {args.small}² from_array, threads / NumPy | {small['dask seconds'] / small['numpy seconds']:.2f} |")


if __name__ == "__main__":
    main()
