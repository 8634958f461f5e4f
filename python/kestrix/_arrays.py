"""Conversion between NumPy arrays and ``_kestrix.Tensor``.

``_kestrix`` is a CPython 3.13 module, so the native conversions (``kestrix._tensors``)
are built for 3.13 alone; they and ``_kestrix`` are imported on the first conversion, which
keeps ``import kestrix`` light and lets the rest of the package run on 3.10 and later.
"""

from __future__ import annotations

import sys
from types import ModuleType
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from kestrix import _checks

if TYPE_CHECKING:
    import _kestrix

__all__ = ["from_numpy", "to_numpy"]


def as_float32(array: np.ndarray) -> np.ndarray:
    """The values of a real array as a C-contiguous float32 array, rounded as Python rounds.

    ``_kestrix.from_list`` turns each number into a Python float (a double) and then into
    the nearest single-precision float. Integers of more than 32 bits and long doubles go
    through float64 the same way, so that both routes give the same float for every
    number; every other real dtype converts to float32 exactly or by one correct rounding.
    An array that is already C-contiguous float32 is returned as it is, not copied.
    """
    if array.dtype.itemsize > 4 and array.dtype.kind in "iu" or array.dtype.itemsize > 8:
        array = array.astype(np.float64)
    with np.errstate(over="ignore"):  # out-of-range doubles become infinities, as in from_list
        return np.asarray(array, dtype=np.float32, order="C")


def to_numpy(tensor: _kestrix.Tensor) -> npt.NDArray[np.float32]:
    """Copy a tensor's elements into a new NumPy array.

    Parameters
    ----------
    tensor : _kestrix.Tensor
        A tensor of any rank.

    Returns
    -------
    numpy.ndarray
        A new C-contiguous ``float32`` array of shape ``tuple(tensor.dims)`` (``()`` for a
        scalar tensor) that owns its memory: later ``set`` calls on the tensor do not
        change it.

    Raises
    ------
    TypeError
        If ``tensor`` is not a ``_kestrix.Tensor``.
    ValueError
        If the tensor is null.

    Examples
    --------
    >>> import _kestrix
    >>> to_numpy(_kestrix.from_list([[1, 2], [3, 4]]))
    array([[1., 2.],
           [3., 4.]], dtype=float32)
    """
    tensors = _tensors("to_numpy")
    if not isinstance(tensor, sys.modules["_kestrix"].Tensor):
        raise TypeError(f"tensor must be a _kestrix.Tensor, got {type(tensor).__name__}")
    result: npt.NDArray[np.float32] = tensors.to_numpy(tensor)
    return result


def from_numpy(array: npt.ArrayLike) -> _kestrix.Tensor:
    """Make a tensor holding an array's values as single-precision floats.

    Parameters
    ----------
    array : array_like
        Values of any rank and any strides (non-contiguous, negative, read-only) of dtype
        bool, signed or unsigned integer, or float16/32/64. Each value becomes the float
        nearest to it, as ``_kestrix.from_list`` gives for the same number.

    Returns
    -------
    _kestrix.Tensor
        A new tensor of the array's rank and shape (a 0-d array gives a scalar tensor).

    Raises
    ------
    TypeError
        For complex, object, string, datetime and other non-real arrays.
    ValueError
        If an extent is zero (tensors made from Python have positive extents).
    MemoryError
        If the array has more than 2**31 - 1 elements; raised before anything is allocated.

    Examples
    --------
    >>> t = from_numpy(np.arange(6, dtype=np.uint8).reshape(2, 3))
    >>> t.dims, t.get(1, 2)
    ([2, 3], 5.0)
    """
    tensors = _tensors("from_numpy")
    values = _checks.real_array(array, "array")
    _checks.check_size(values, "array")
    result: _kestrix.Tensor = tensors.from_numpy(as_float32(values))
    return result


def _tensors(caller: str) -> ModuleType:
    """The native conversions, imported with ``_kestrix`` on first use."""
    try:
        from kestrix import _tensors
    except ImportError as error:
        version = ".".join(map(str, sys.version_info[:2]))
        raise ImportError(
            f"kestrix.{caller} needs _kestrix, a CPython 3.13 module; this is Python {version}"
            f" ({error})"
        ) from None
    return _tensors

