"""Fixtures of the batch tests."""

from __future__ import annotations

import os
import pathlib

import pytest

import kestrix
from batch_files import MakeImage, scene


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
