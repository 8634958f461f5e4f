"""Runs the edge detector on an image and writes every stage as a PNG file.

    python examples/edge_detect.py [--image PATH] [--blur N] [--low L] [--high H]
                                   [--out DIR] [--show]

The stages: read as gray -> Gaussian blur (N passes) -> Sobel gradient magnitude ->
non-maximum suppression -> double threshold (a three-level view) and hysteresis (the
final edge map). With --show each image is also shown in a window; press a key to go on.
"""

import argparse
import pathlib
import sys
import time

from PIL import Image

import _kestrix as k

HERE = pathlib.Path(__file__).resolve().parent


def to_pillow(t):
    """A rank-2 tensor of gray levels as an 8-bit image (values clipped to 0..255)."""
    rows, cols = t.dims
    pixels = bytes(min(255, max(0, int(t.get(i, j)))) for i in range(rows) for j in range(cols))
    return Image.frombytes("L", (cols, rows), pixels)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", type=pathlib.Path, default=HERE / "sample.png", help="image to read")
    parser.add_argument("--blur", type=int, default=1, help="Gaussian blur passes (default 1)")
    parser.add_argument("--low", type=float, default=20.0, help="weak-edge threshold, 0..255 (default 20)")
    parser.add_argument("--high", type=float, default=50.0, help="strong-edge threshold, 0..255 (default 50)")
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("out"), help="output folder (default out)")
    parser.add_argument("--show", action="store_true", help="also show every stage in a window")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    shown = []

    def stage(name, function, *arguments):
        start = time.perf_counter()
        result = function(*arguments)
        elapsed = time.perf_counter() - start
        path = args.out / f"{name}.png"
        to_pillow(result).save(path)
        rows, cols = result.dims
        print(f"{name:>10}  {rows:5d} x {cols:<5d} {elapsed * 1000:9.2f} ms  -> {path}", flush=True)
        shown.append((name, result))
        return result

    image = stage("input", k.imread, str(args.image))
    blurred = stage("blurred", k.gaussian_blur, image, args.blur)
    gradient = stage("gradient", k.sobel_operator, blurred)
    thin = stage("suppressed", k.non_max_suppression, gradient)
    stage("thresholds", k.double_threshold, thin, args.low, args.high)
    stage("edges", k.hysterisis, thin, args.low, args.high)

    if args.show:
        for name, result in shown:
            k.imshow(result, f"kestrix: {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
