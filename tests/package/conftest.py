"""Images shared by the package's tests."""

import pathlib

import numpy as np
import pytest

import kestrix

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "sample.png"


@pytest.fixture(scope="session")
def sample():
    """The bundled 384 × 512 photo-like scene, uint8."""
    return kestrix.imread(SAMPLE)


def special_image(rng, shape, fraction=0.05):
    """Gray levels with ties, plateaus, NaN and infinities sprinkled in."""
    image = rng.integers(0, 4, size=shape).astype(np.float32) * 60  # many ties and plateaus
    image[: shape[0] // 3, : shape[1] // 3] = 128  # a plateau
    chosen = rng.random(shape) < fraction
    image[chosen] = rng.choice(np.array([np.nan, np.inf, -np.inf, -0.0, 1e30], dtype=np.float32), size=chosen.sum())
    return image


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)
