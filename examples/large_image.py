"""Edges of an image larger than memory: zarr in, zarr out, on a local Dask cluster.

Makes a synthetic gray image (1 gigapixel by default) as a zarr store, chunk by chunk,
with structures at several scales so that edges run across chunks; detects its edges with
``kestrix.canny`` on the Dask array into another zarr store on a ``LocalCluster``; prints
the wall time and the peak resident memory of all its processes; and checks a few windows
against the in-memory detector on their crops.

    python examples/large_image.py                  # 32768 × 32768, in a temporary folder
    python examples/large_image.py --side 2048 --chunk 512 --folder out
"""

from __future__ import annotations

import argparse
import pathlib
import tempfile
import threading
import time

import dask.array as da
import numpy as np
import numpy.typing as npt
import psutil
from distributed import Client, LocalCluster

import kestrix

# How far the default detector's filters reach: 2 for the blur, 1 for Sobel, 1 for
# suppression. Edges this far from a crop's border see the same pixels as in the image.
REACH = 4


def synthetic(block_info: dict[object, dict[str, list[tuple[int, int]]]] | None = None) -> npt.NDArray[np.uint8]:
    """One chunk of the scene: discs and stripes at three scales, and hashed noise."""
    assert block_info is not None
    (top, bottom), (left, right) = block_info[None]["array-location"]
    rows, cols = np.ogrid[top:bottom, left:right]
    level = np.zeros((bottom - top, right - left), dtype=np.float32)
    for scale, weight in ((1500.0, 60.0), (210.0, 50.0), (23.0, 40.0)):
        level += weight * ((np.sin(rows / scale) * np.cos(cols / (1.3 * scale)) > 0.2).astype(np.float32))
    hashed = (rows.astype(np.uint64) * 7919 + cols.astype(np.uint64) * 104729) * np.uint64(2654435761)
    level += (hashed >> np.uint64(40)) % np.uint64(17)
    return level.astype(np.uint8)


def scene(side: int, chunk: int) -> da.Array:
    """The synthetic image, lazily, in chunks of ``chunk`` × ``chunk``."""
    template = da.empty((side, side), dtype=np.uint8, chunks=chunk)
    image: da.Array = da.map_blocks(synthetic, meta=template._meta, chunks=template.chunks)  # type: ignore[no-untyped-call]
    return image


def cluster(workers: int) -> LocalCluster:
    """Worker processes of one thread each, so that a chunk's work is one thread."""
    options = {"n_workers": workers, "threads_per_worker": 1, "processes": True, "dashboard_address": ":0"}
    return LocalCluster(**options)  # type: ignore[no-untyped-call]


def make_image(path: pathlib.Path, side: int, chunk: int, workers: int) -> None:
    """The scene as a zarr store, made by the workers (the client keeps no pixels)."""
    with cluster(workers) as local, Client(local):  # type: ignore[no-untyped-call]
        scene(side, chunk).to_zarr(str(path))  # type: ignore[no-untyped-call]


def store(path: pathlib.Path) -> da.Array:
    """A zarr store as a Dask array of its chunks."""
    array: da.Array = da.from_zarr(str(path))  # type: ignore[no-untyped-call]
    return array


class PeakMemory:
    """The largest sum of resident memory of this process and all its descendants, sampled."""

    def __init__(self, every: float = 0.05) -> None:
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, args=(every,), daemon=True)

    def _sample(self, every: float) -> None:
        me = psutil.Process()
        while not self._stop.is_set():
            total = 0
            for process in [me, *me.children(recursive=True)]:
                try:
                    total += process.memory_info().rss
                except psutil.Error:  # a process that ended between listing and reading
                    pass
            self.peak = max(self.peak, total)
            self._stop.wait(every)

    def __enter__(self) -> PeakMemory:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()


def detect(source: pathlib.Path, target: pathlib.Path, workers: int) -> tuple[float, int]:
    """Edges of the zarr ``source`` into ``target``: wall seconds and peak bytes."""
    with PeakMemory() as memory:
        with cluster(workers) as local, Client(local):  # type: ignore[no-untyped-call]
            start = time.perf_counter()
            kestrix.canny(store(source)).to_zarr(str(target))  # type: ignore[no-untyped-call]
            seconds = time.perf_counter() - start
    return seconds, memory.peak


def check_windows(source: pathlib.Path, target: pathlib.Path, side: int, count: int) -> None:
    """Every edge that a crop's own detection finds away from the crop's border is an edge
    of the large result: a crop can only miss edges whose way to a strong pixel leaves it."""
    image, edges = store(source), store(target)
    size = min(side // 2, 768)
    rng = np.random.default_rng(0)
    for _ in range(count):
        top, left = (int(v) for v in rng.integers(0, side - size + 1, size=2))
        window = (slice(top, top + size), slice(left, left + size))
        crop = kestrix.canny(image[window].compute())[REACH:-REACH, REACH:-REACH]
        large = edges[window].compute()[REACH:-REACH, REACH:-REACH]
        missing = int(np.count_nonzero((crop > 0) & (large == 0)))
        if missing:
            raise SystemExit(f"window at ({top}, {left}): {missing} edge pixels of the crop are not edges")
        print(f"window at ({top}, {left}), {size} × {size}: {np.count_nonzero(crop)} crop edges all found")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=32768, help="rows and columns of the image (default 32768)")
    parser.add_argument("--chunk", type=int, default=4096, help="rows and columns of a chunk (default 4096)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes, one thread each (default 2)")
    parser.add_argument("--windows", type=int, default=3, help="windows to check (default 3)")
    parser.add_argument("--folder", type=pathlib.Path, help="where the stores go (default: a temporary folder)")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.folder or pathlib.Path(scratch)
        source, target = folder / "image.zarr", folder / "edges.zarr"
        start = time.perf_counter()
        make_image(source, args.side, args.chunk, args.workers)
        print(f"made a {args.side} × {args.side} image in {time.perf_counter() - start:.1f} s")
        seconds, peak = detect(source, target, args.workers)
        print(f"edges in {seconds:.1f} s, peak memory of all processes {peak / 2**20:.0f} MiB")
        check_windows(source, target, args.side, args.windows)


if __name__ == "__main__":
    main()
