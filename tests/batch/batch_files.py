"""Small images on disk for the batch tests, and the answer each one should give."""

from __future__ import annotations

import os
import pathlib
from collections.abc import Callable
from typing import Literal

import numpy as np
import numpy.typing as npt

import kestrix

Image = npt.NDArray[np.uint8]
MakeImage = Callable[..., pathlib.Path]


def scene(rows: int, cols: int, seed: int) -> Image:
    """Noise around a bright rectangle whose place depends on `seed`: edges to find, and
    different ones in each image so that swapped outputs show."""
    rng = np.random.default_rng(seed)
    image = rng.integers(40, 60, size=(rows, cols), dtype=np.uint8)
    top, left = 4 + seed % (rows // 3), 4 + (seed * 7) % (cols // 3)
    image[top : top + rows // 2, left : left + cols // 2] = 200
    return image


def expected_edges(
    source: str | bytes | os.PathLike[str],
    low: float = 50,
    high: float = 100,
    blur: int = 1,
    mode: Literal["classic", "stages"] = "classic",
) -> Image:
    """What the batch run must write for `source`: canny of the image as read."""
    return kestrix.canny(kestrix.imread(source), low, high, blur=blur, mode=mode)


def tree_files(folder: pathlib.Path) -> set[str]:
    """Every file under `folder`, as paths relative to it."""
    return {str(path.relative_to(folder)) for path in folder.rglob("*") if not path.is_dir()}
