"""Draws one sheet with every input image beside its edge map, as thumbnails.

    python examples/overview.py INPUT_FOLDER EDGE_MAP_FOLDER SHEET.png

For the folders of ``kestrix edges INPUT_FOLDER --out EDGE_MAP_FOLDER``: the edge map of
``INPUT_FOLDER/a/b.jpg`` is ``EDGE_MAP_FOLDER/a/b.png``.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt
from PIL import Image, ImageDraw

import kestrix
from kestrix.batch import IMAGE_EXTENSIONS

THUMBNAIL = 260  # the longer side of each thumbnail, in pixels
GAP, LABEL, COLUMNS = 12, 18, 2
BACKGROUND, TEXT = 40, 230


def images_under(folder: pathlib.Path) -> list[pathlib.Path]:
    """The image files under `folder`, as paths relative to it, in name order."""
    return sorted(
        path.relative_to(folder)
        for path in folder.rglob("*")
        if path.suffix.lower() in IMAGE_EXTENSIONS and path.is_file()
    )


def shrink(image: npt.NDArray[np.uint8], keep_peaks: bool) -> Image.Image:
    """A thumbnail; with `keep_peaks` each thumbnail pixel is the largest of the pixels it
    stands for, so that one-pixel edges stay visible instead of fading into the average."""
    factor = max(1, -(-max(image.shape) // THUMBNAIL))
    if keep_peaks and factor > 1:
        rows, cols = (-(-side // factor) * factor for side in image.shape)
        padded = np.zeros((rows, cols), np.uint8)
        padded[: image.shape[0], : image.shape[1]] = image
        image = padded.reshape(rows // factor, factor, cols // factor, factor).max(axis=(1, 3))
    thumbnail = Image.fromarray(image)
    scale = THUMBNAIL / max(thumbnail.size)
    return thumbnail.resize((max(1, round(thumbnail.width * scale)), max(1, round(thumbnail.height * scale))), Image.Resampling.BOX)


def tile(name: str, size: tuple[int, int], source: Image.Image, edges: Image.Image | None) -> Image.Image:
    """The input and its edges side by side, named underneath."""
    cell = Image.new("L", (2 * THUMBNAIL + GAP, THUMBNAIL + LABEL), BACKGROUND)
    cell.paste(source, (0, 0))
    if edges is not None:
        cell.paste(edges, (THUMBNAIL + GAP, 0))
    caption = f"{name}  {size[1]} x {size[0]}" + ("" if edges is not None else "  (no edge map)")
    ImageDraw.Draw(cell).text((2, source.height + 3), caption, fill=TEXT)
    return cell


def eight_bit(read: np.ndarray) -> npt.NDArray[np.uint8]:
    """What imread gave as 8-bit levels: a 16-bit file's high bytes, a floating-point one's 0..1 range."""
    if read.dtype == np.uint16:
        return np.asarray(np.right_shift(read, 8), dtype=np.uint8)
    if read.dtype == np.float32:
        return np.asarray(np.clip(np.nan_to_num(read), 0, 1) * 255, dtype=np.uint8)
    return np.asarray(read, dtype=np.uint8)


def sheet(inputs: pathlib.Path, edge_maps: pathlib.Path) -> Image.Image:
    tiles = []
    for relative in images_under(inputs):
        image = eight_bit(kestrix.imread(inputs / relative))
        target = (edge_maps / relative).with_suffix(".png")
        edges = shrink(kestrix.imread(target).astype(np.uint8), keep_peaks=True) if target.exists() else None
        tiles.append(tile(str(relative), image.shape, shrink(image, keep_peaks=False), edges))
    if not tiles:
        raise SystemExit(f"no images in {inputs}")
    width, height = tiles[0].size
    rows = -(-len(tiles) // COLUMNS)
    result = Image.new("L", (GAP + COLUMNS * (width + GAP), GAP + rows * (height + GAP)), BACKGROUND)
    for number, cell in enumerate(tiles):
        row, column = divmod(number, COLUMNS)
        result.paste(cell, (GAP + column * (width + GAP), GAP + row * (height + GAP)))
    return result


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("inputs", type=pathlib.Path, help="the folder of input images")
    parser.add_argument("edge_maps", type=pathlib.Path, help="the folder kestrix edges wrote")
    parser.add_argument("sheet", type=pathlib.Path, help="the PNG file to write")
    args = parser.parse_args(argv)
    picture = sheet(args.inputs, args.edge_maps)
    kestrix.imwrite(args.sheet, np.asarray(picture))
    print(f"overview of {len(images_under(args.inputs))} images -> {os.fspath(args.sheet)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
