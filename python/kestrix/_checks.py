"""Argument checks shared by every function of the package.

NumPy is imported only by the checks of arrays: the command checks its options, and its
work on a file runs, without it.
"""

from __future__ import annotations

import math
import numbers
from typing import TYPE_CHECKING, Protocol, TypeGuard

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

# Tensors count their elements in a signed 32-bit integer.
MAX_ELEMENTS = 2**31 - 1
# dtype kinds of real numbers: bool, signed and unsigned integers, floating point.
REAL_KINDS = "biuf"


class Extents(Protocol):
    """An array, or a decoded image that is not one yet."""

    @property
    def shape(self) -> tuple[int, ...]: ...

    @property
    def size(self) -> int: ...


def real_array(array: npt.ArrayLike, name: str = "image") -> np.ndarray:
    """``array`` as a NumPy array of real numbers, without copying an array that is one."""
    import numpy as np

    result = np.asarray(array)
    if result.dtype.kind not in REAL_KINDS:
        raise TypeError(f"{name} must hold real numbers (bool, integer or float), got dtype {result.dtype}")
    return result


def check_size(array: Extents, name: str = "image") -> None:
    """Refuses empty extents and element counts that no tensor can hold."""
    if 0 in array.shape:
        raise ValueError(f"{name} must not be empty, got shape {array.shape}")
    if array.size > MAX_ELEMENTS:
        raise MemoryError(f"{name} has {array.size} elements; at most {MAX_ELEMENTS} are supported")


def image_2d(array: npt.ArrayLike, name: str = "image") -> np.ndarray:
    """A non-empty 2-D array of real numbers."""
    result = real_array(array, name)
    if result.ndim != 2:
        raise ValueError(f"{name} must be 2-D, got shape {result.shape}")
    check_size(result, name)
    return result


def check_min_size(rows: int, cols: int, side: int, needs: str) -> None:
    """Refuses an image with fewer than ``side`` rows or columns."""
    if rows < side or cols < side:
        raise ValueError(f"image is {rows} × {cols}; {needs} needs at least {side} × {side}")


def is_real(value: object) -> TypeGuard[numbers.Real]:
    """Whether ``value`` is a real number and not a bool. The common Python types are
    looked at first: the check against the abstract class costs more than a small
    image's whole detection."""
    kind = type(value)
    return kind is float or kind is int or (kind is not bool and isinstance(value, numbers.Real))


def integer(value: object, name: str, minimum: int) -> int:
    """A Python int (not bool) of at least ``minimum``."""
    if type(value) is not int and (isinstance(value, bool) or not isinstance(value, numbers.Integral)):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    result = int(value)
    if result < minimum:
        raise ValueError(f"{name} must be >= {minimum}, got {result}")
    return result


def mode(value: object, modes: tuple[str, ...]) -> None:
    """Refuses a mode that is not one of ``modes``."""
    if value not in modes:
        names = " or ".join(repr(m) for m in modes)
        raise ValueError(f"mode must be {names}, got {value!r}")


def thresholds(low: object, high: object) -> tuple[float, float]:
    """The thresholds as floats: finite, >= 0 and ``low <= high``."""
    values = []
    for name, value in (("low", low), ("high", high)):
        if not is_real(value):
            raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
        number = float(value)
        if not math.isfinite(number):
            raise ValueError(f"{name} must be finite, got {number}")
        if number < 0:
            raise ValueError(f"{name} must be >= 0, got {number}")
        values.append(number)
    if values[0] > values[1]:
        raise ValueError(f"low must be <= high, got low={values[0]}, high={values[1]}")
    return values[0], values[1]
