"""Small images on disk for the batch tests, and the answer each one should give.

The fixture is imported by the test modules by name: a conftest.py here would be
shadowed by (or shadow) the other test folders' conftest modules on the import path.
"""

from __future__ import annotations

import os
import pathlib
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt
import pytest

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


def expected_edges(source: str | bytes | os.PathLike[str], color: bool = False, **options: Any) -> Image:
    """What the batch run must write for `source`: canny of the image as read, with the
    run's options (the detector's defaults for those left out)."""
    image = kestrix.imread(source, color=True) if color else kestrix.imread(source)
    return kestrix.canny(image, **options)


def tree_files(folder: pathlib.Path) -> set[str]:
    """Every file under `folder`, as paths relative to it."""
    return {str(path.relative_to(folder)) for path in folder.rglob("*") if not path.is_dir()}


@pytest.fixture
def make_image() -> MakeImage:
    """Writes scene(rows, cols, seed) at a path (str, bytes or Path) and returns it as a Path."""
    seeds = iter(range(1, 1_000_000))

    def make(path: str | bytes | os.PathLike[str], rows: int = 48, cols: int = 64, seed: int | None = None) -> pathlib.Path:
        target = pathlib.Path(os.fsdecode(path))
        target.parent.mkdir(parents=True, exist_ok=True)
        kestrix.imwrite(target, scene(rows, cols, next(seeds) if seed is None else seed))
        return target

    return make
