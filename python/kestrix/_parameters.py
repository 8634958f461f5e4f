"""The detector's parameters, checked without NumPy.

Shared by :func:`kestrix.canny` and the command's work on one file, which hands decoded
images straight to the native code: both give the same answers and the same messages.
"""

from __future__ import annotations

import math
from typing import Any, Literal, NamedTuple

from kestrix import _checks, _threads

__all__ = ["APERTURES", "BORDERS", "MODES", "NORMS", "Border", "Detection", "Mode", "Norm", "detection"]

Mode = Literal["classic", "stages"]
Border = Literal["nearest", "mirror", "reflect", "constant", "valid"]
Norm = Literal["L2", "L1"]
MODES: tuple[Mode, ...] = ("classic", "stages")
BORDERS: tuple[Border, ...] = ("nearest", "mirror", "reflect", "constant", "valid")
NORMS: tuple[Norm, ...] = ("L2", "L1")
APERTURES = (3, 5, 7)
# The largest sigma: the detector keeps rings of rows 8 sigma wider than its strips.
LARGEST_SIGMA = 1000.0
# Sobel's half width by aperture.
SOBEL_RADIUS = {3: 1, 5: 2, 7: 3}


def _sigma(value: object) -> float:
    if not _checks.is_real(value):
        raise TypeError(f"sigma must be a real number, got {type(value).__name__}")
    sigma = float(value)
    if not (math.isfinite(sigma) and 0 <= sigma <= LARGEST_SIGMA):
        raise ValueError(f"sigma must be a finite number >= 0 and at most {LARGEST_SIGMA:g}, got {sigma}")
    return sigma


def _choice(value: object, name: str, allowed: tuple[object, ...]) -> None:
    if isinstance(value, bool) or value not in allowed:
        names = ", ".join(repr(a) for a in allowed[:-1]) + f" or {allowed[-1]!r}"
        raise ValueError(f"{name} must be {names}, got {value!r}")


def _smoothing_radius(blur: int, sigma: float | None) -> int:
    if sigma is None:
        return 2 * blur
    return math.floor(4 * sigma + 0.5) if sigma > 0 else 0


def _stages_options(low: object, high: object, given: dict[str, bool]) -> None:
    """Stages mode takes only the thresholds, blur and threads."""
    extra = [name for name, is_given in given.items() if is_given]
    if extra:
        raise ValueError(f"mode='stages' takes only blur and threads; remove {', '.join(extra)}")
    if low is None or high is None:
        raise TypeError("mode='stages' needs both thresholds low and high")


class Detection(NamedTuple):
    """The parameters of one detection, checked as far as they can be before the image is
    seen; the thresholds as given (their defaults follow the image's dtype). A named tuple:
    a frozen dataclass takes several times as long to make, which a small image feels."""

    low: float | None
    high: float | None
    passes: int
    sigma: float | None
    border: Border
    norm: Norm
    aperture: int
    quantiles: bool
    stages: bool
    threads: int

    def thresholds(self, scale: float) -> tuple[float, float]:
        """The thresholds for an image whose dtype's largest value is `scale` (1.0 for
        floating point): 0.1 and 0.2 of it where left out."""
        if self.stages:
            return _checks.thresholds(self.low, self.high)
        if not isinstance(self.quantiles, bool):
            raise TypeError(f"quantiles must be a bool, got {type(self.quantiles).__name__}")
        if self.quantiles:
            if self.low is None or self.high is None:
                raise ValueError("quantiles=True needs both low and high, each in [0, 1]")
            low, high = _checks.thresholds(self.low, self.high)
            if high > 1:
                raise ValueError(f"with quantiles=True, low and high must lie in [0, 1], got high={high}")
            return low, high
        return _checks.thresholds(0.1 * scale if self.low is None else self.low,
                                  0.2 * scale if self.high is None else self.high)

    def check_size(self, rows: int, cols: int) -> None:
        """Refuses an image too small for stages mode or the "valid" border."""
        if self.stages or self.border == "valid":
            margin = _smoothing_radius(self.passes, self.sigma) + SOBEL_RADIUS[self.aperture]
            needs = "mode='stages'" if self.stages else 'border="valid"'
            _checks.check_min_size(rows, cols, 2 * margin + 1, f"the detector with {needs}")

    def native(self) -> dict[str, Any]:
        """The native detector's keyword arguments but the image, thresholds and mask."""
        return {
            "blur": self.passes,
            "sigma": -1.0 if self.sigma is None else self.sigma,
            "border": self.border,
            "norm": self.norm,
            "aperture": self.aperture,
            "quantiles": self.quantiles,
            "stages": self.stages,
            "threads": self.threads,
        }


def detection(
    low: float | None = None,
    high: float | None = None,
    *,
    blur: int | None = None,
    sigma: float | None = None,
    border: Border | None = None,
    norm: Norm = "L2",
    aperture: int = 3,
    masked: bool = False,
    quantiles: bool = False,
    mode: Mode = "classic",
    threads: int | None = None,
) -> Detection:
    """The parameters of :func:`kestrix.canny` checked (but for the thresholds, which need
    the image's dtype), in the order and words of its errors."""
    _checks.mode(mode, MODES)
    if mode == "stages":
        given = {
            "sigma": sigma is not None,
            "border": border is not None,
            "norm": norm != "L2",
            "aperture": aperture != 3,
            "mask": masked,
            "quantiles": quantiles is not False,
        }
        _stages_options(low, high, given)
    if blur is not None and sigma is not None:
        raise ValueError("give blur or sigma, not both")
    passes = 1 if blur is None and sigma is None else _checks.integer(0 if blur is None else blur, "blur", 0)
    sigma_value = None if sigma is None else _sigma(sigma)
    border_name = "nearest" if border is None else border
    _choice(border_name, "border", BORDERS)
    _choice(norm, "norm", NORMS)
    _choice(aperture, "aperture", APERTURES)
    count = _threads.resolve(threads)
    return Detection(low, high, passes, sigma_value, border_name, norm, int(aperture), quantiles, mode == "stages", count)
