"""Runs the edge detector on an image and writes every stage as a PNG file.

    python examples/edge_detect.py [--image PATH] [--blur N] [--low L] [--high H]
                                   [--out DIR] [--show]

The stages: read as gray -> Gaussian blur (N passes) -> Sobel gradient magnitude ->
non-maximum suppression -> double threshold (a three-level view) and hysteresis (the
final edge map). Last, the one-call detector (classic Canny, thresholds on the unscaled
gradient) at the input's size. With --show each image is also shown in a window; press a
key to go on.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time
from collections.abc import Callable, Sequence

import numpy as np
import numpy.typing as npt

import _kestrix
import kestrix

HERE = pathlib.Path(__file__).resolve().parent


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--image", type=pathlib.Path, default=HERE / "sample.png", help="image to read")
    parser.add_argument("--blur", type=int, default=1, help="Gaussian blur passes (default 1)")
    parser.add_argument("--low", type=float, default=20.0, help="weak-edge threshold, 0..255 (default 20)")
    parser.add_argument("--high", type=float, default=50.0, help="strong-edge threshold, 0..255 (default 50)")
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("out"), help="output folder (default out)")
    parser.add_argument("--show", action="store_true", help="also show every stage in a window")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    shown: list[tuple[str, np.ndarray]] = []

    def stage(name: str, function: Callable[..., npt.NDArray[np.generic]], *arguments: object) -> np.ndarray:
        start = time.perf_counter()
        result = function(*arguments)
        elapsed = time.perf_counter() - start
        path = args.out / f"{name}.png"
        kestrix.imwrite(path, result)  # gray levels rounded and clipped to 0..255
        rows, cols = result.shape
        print(f"{name:>10}  {rows:5d} x {cols:<5d} {elapsed * 1000:9.2f} ms  -> {path}", flush=True)
        shown.append((name, result))
        return result

    image = stage("input", kestrix.imread, args.image)
    blurred = stage("blurred", kestrix.gaussian_blur, image, args.blur)
    gradient = stage("gradient", kestrix.sobel_operator, blurred)
    thin = stage("suppressed", kestrix.non_max_suppression, gradient)
    stage("thresholds", kestrix.double_threshold, thin, args.low, args.high)
    stage("edges", kestrix.hysteresis, thin, args.low, args.high)
    stage("canny", lambda i: kestrix.canny(i, args.low, args.high, blur=args.blur), image)

    if args.show:
        for name, result in shown:
            _kestrix.imshow(kestrix.from_numpy(result), f"kestrix: {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
