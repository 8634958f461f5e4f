"""The five stages of the edge detector on NumPy arrays.

Each returns bit for bit what the ``_kestrix`` function of the same name returns for
``from_numpy(image)``, prints nothing, and releases the interpreter lock while it works.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from kestrix import _checks, _native
from kestrix._arrays import as_float32

__all__ = ["double_threshold", "gaussian_blur", "hysteresis", "non_max_suppression", "sobel_operator"]

Float32Array = npt.NDArray[np.float32]


def _image(image: npt.ArrayLike) -> np.ndarray:
    return as_float32(_checks.image_2d(image))


def gaussian_blur(image: npt.ArrayLike, times: int = 1) -> Float32Array:
    """Smooth an image with the 5 × 5 Gaussian kernel, ``times`` times.

    Parameters
    ----------
    image : array_like
        2-D gray levels of any real dtype (converted as ``from_numpy`` converts).
    times : int, optional
        Number of passes, at least 1.

    Returns
    -------
    numpy.ndarray
        ``float32``, ``4 × times`` rows and columns smaller than the image (each pass is a
        valid correlation with the weights (2 4 5 4 2 / 4 9 12 9 4 / 5 12 15 12 5 / ...) / 159).

    Raises
    ------
    TypeError
        If the image is not real-valued or ``times`` is not an int.
    ValueError
        If the image is not 2-D, is empty or is smaller than ``4 × times + 1`` on a side,
        or if ``times < 1``.

    Examples
    --------
    >>> gaussian_blur(np.full((5, 5), 159, dtype=np.uint8))
    array([[159.]], dtype=float32)
    """
    passes = _checks.integer(times, "times", 1)
    pixels = _image(image)
    rows, cols = pixels.shape
    _checks.check_min_size(rows, cols, 4 * passes + 1, f"the blur ({passes} pass{'es' if passes > 1 else ''})")
    return _native.gaussian_blur(pixels, passes)


def sobel_operator(image: npt.ArrayLike) -> Float32Array:
    """Gradient magnitude of the 3 × 3 Sobel correlations, scaled so its maximum is 255.

    Parameters
    ----------
    image : array_like
        2-D gray levels of any real dtype, at least 3 × 3.

    Returns
    -------
    numpy.ndarray
        ``float32``, 2 rows and columns smaller: ``sqrt(gx² + gy²)`` times ``255 / max``
        (so between 0 and 255 up to one rounding). An image without gradient (up to the
        rounding of the sums) gives zeros; NaN stays NaN.

    Raises
    ------
    TypeError
        If the image is not real-valued.
    ValueError
        If the image is not 2-D, is empty or is smaller than 3 × 3.

    Examples
    --------
    >>> sobel_operator(np.full((4, 4), 7.0))
    array([[0., 0.],
           [0., 0.]], dtype=float32)
    """
    pixels = _image(image)
    rows, cols = pixels.shape
    _checks.check_min_size(rows, cols, 3, "the Sobel operator")
    return _native.sobel_operator(pixels)


def non_max_suppression(image: npt.ArrayLike) -> Float32Array:
    """Keep the pixels that are a maximum along at least one of the four lines through them.

    Parameters
    ----------
    image : array_like
        2-D values of any real dtype, typically a gradient magnitude.

    Returns
    -------
    numpy.ndarray
        ``float32`` of the same shape: an interior pixel keeps its value when it is >= both
        neighbours on the horizontal, vertical or one diagonal line; every other pixel and
        the border are 0. NaN is never kept.

    Raises
    ------
    TypeError
        If the image is not real-valued.
    ValueError
        If the image is not 2-D or is empty.

    Examples
    --------
    >>> non_max_suppression([[0, 0, 0], [1, 5, 1], [0, 0, 0]])[1, 1]
    np.float32(5.0)
    """
    return _native.non_max_suppression(_image(image))


def double_threshold(image: npt.ArrayLike, low: float, high: float) -> Float32Array:
    """Classify each pixel: 255 where >= high, else 50 where >= low, else 0.

    Parameters
    ----------
    image : array_like
        2-D values of any real dtype.
    low, high : float
        Finite thresholds with ``0 <= low <= high``.

    Returns
    -------
    numpy.ndarray
        ``float32`` of the same shape holding 0, 50 and 255; NaN pixels are 0.

    Raises
    ------
    TypeError
        If the image or a threshold is not real-valued.
    ValueError
        If the image is not 2-D or is empty, or a threshold is negative, not finite, or
        ``low > high``.

    Examples
    --------
    >>> double_threshold([[10, 60, 120]], 50, 100)
    array([[  0.,  50., 255.]], dtype=float32)
    """
    low_value, high_value = _checks.thresholds(low, high)
    return _native.double_threshold(_image(image), low_value, high_value)


def hysteresis(image: npt.ArrayLike, low: float, high: float) -> Float32Array:
    """The final edge map: strong pixels and the weak pixels connected to them.

    Parameters
    ----------
    image : array_like
        2-D values of any real dtype, typically after ``non_max_suppression``.
    low, high : float
        Finite thresholds with ``0 <= low <= high``: pixels >= high are strong, pixels
        >= low weak.

    Returns
    -------
    numpy.ndarray
        ``float32`` of the same shape: 255 at strong pixels and at weak pixels
        8-connected to a strong one through weak pixels, 0 elsewhere.

    Raises
    ------
    TypeError
        If the image or a threshold is not real-valued.
    ValueError
        If the image is not 2-D or is empty, or a threshold is negative, not finite, or
        ``low > high``.

    Examples
    --------
    >>> hysteresis([[120, 60, 60, 0, 60]], 50, 100)
    array([[255., 255., 255.,   0.,   0.]], dtype=float32)
    """
    low_value, high_value = _checks.thresholds(low, high)
    return _native.hysteresis(_image(image), low_value, high_value)
