"""The detector's parameters for a run over many files, checked before any file is read."""

from __future__ import annotations

import dataclasses
import sys
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from kestrix import _checks, _threads
from kestrix._discover import UsageError
from kestrix._parameters import APERTURES, BORDERS, MODES, NORMS, Border, Mode, Norm, detection

if TYPE_CHECKING:
    from distributed import Client

__all__ = [
    "APERTURES",
    "BORDERS",
    "DEFAULT_MAX_PIXELS",
    "MODES",
    "NORMS",
    "Border",
    "Mode",
    "Norm",
    "Settings",
    "check",
    "settings_for",
]

# OpenCV's own limit on the pixels of a file it decodes.
DEFAULT_MAX_PIXELS = 2**30


@dataclass(frozen=True)
class Settings:
    """The parameters of :func:`kestrix.canny`, the same for every file of a run (None, or
    False, leaves the detector's default), whether the files are read in colour, and the
    most pixels a file may have to be decoded."""

    low: float | None = None
    high: float | None = None
    blur: int | None = None
    sigma: float | None = None
    border: Border | None = None
    norm: Norm | None = None
    aperture: int | None = None
    quantiles: bool = False
    color: bool = False
    mode: Mode = "classic"
    threads: int | None = None
    max_pixels: int = DEFAULT_MAX_PIXELS

    def options(self) -> dict[str, Any]:
        """The keyword arguments of :func:`kestrix.canny` other than `mode` and `threads`
        that this run sets."""
        chosen = {
            "low": self.low,
            "high": self.high,
            "blur": self.blur,
            "sigma": self.sigma,
            "border": self.border,
            "norm": self.norm,
            "aperture": self.aperture,
            "quantiles": self.quantiles or None,
        }
        return {name: value for name, value in chosen.items() if value is not None}

    def reading(self) -> dict[str, bool]:
        """The keyword arguments of :func:`kestrix.imread` for this run."""
        return {"color": True} if self.color else {}

    def classic_only(self) -> list[str]:
        """The options given that only the classic detector takes."""
        given = self.options() | self.reading()
        return [name for name in given if name not in ("low", "high", "blur")]


def check(settings: Settings, jobs: int | None) -> None:
    """Refuse parameters that would fail every file, before any file is read.

    The detector's own checks, so that the command refuses exactly what
    :func:`kestrix.canny` refuses; only the thresholds' defaults wait for a file's dtype.

    Raises
    ------
    UsageError
        Naming the parameter and the value, in the words of :func:`kestrix.canny`.
    """
    try:
        for name in ("quantiles", "color"):
            if not isinstance(getattr(settings, name), bool):
                raise TypeError(f"{name} must be a bool, got {type(getattr(settings, name)).__name__}")
        _checks.mode(settings.mode, MODES)
        if settings.mode == "stages" and (extra := settings.classic_only()):
            raise ValueError(f"mode 'stages' takes only blur and the thresholds, not {', '.join(extra)}")
        _check_thresholds(settings.low, settings.high, settings.quantiles)
        if isinstance(settings.aperture, (bool, float)):  # kestrix.canny takes 5.0; a file's settings take ints
            raise TypeError(f"aperture must be an int, got {type(settings.aperture).__name__}")
        found = detection(
            settings.low,
            settings.high,
            blur=settings.blur,
            sigma=settings.sigma,
            border=settings.border,
            norm=settings.norm or "L2",
            aperture=3 if settings.aperture is None else settings.aperture,
            quantiles=settings.quantiles,
            mode=settings.mode,
        )  # also refuses a bad $KESTRIX_NUM_THREADS, whether or not this run reads it
        if settings.quantiles:
            found.thresholds(1.0)
        _checks.integer(settings.max_pixels, "max_pixels", 1)
        if jobs is not None:
            _checks.integer(jobs, "jobs", 1)
    except (TypeError, ValueError) as error:
        raise UsageError(str(error)) from None


def _check_thresholds(low: object, high: object, quantiles: bool) -> None:
    # A threshold left out stands in as the widest value the other may take.
    values = _checks.thresholds(0.0 if low is None else low, sys.float_info.max if high is None else high)
    for name, given, value in zip(("low", "high"), (low, high), values):
        if quantiles and given is not None and value > 1:
            raise ValueError(f"{name} must be <= 1 with quantiles, got {value}")


def settings_for(settings: Settings, jobs: int | None, client: Client | None, files: int) -> Settings:
    """Checked `settings` with the threads of one detection: all cores for an image only
    when it runs alone (one job at a time, or one file), on this machine."""
    alone = client is None and (files == 1 or (jobs if jobs is not None else _threads.available_cpus()) == 1)
    return dataclasses.replace(settings, threads=None if alone else 1)
