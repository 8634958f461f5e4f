"""The one-call Canny detector."""

from __future__ import annotations

from typing import Literal

import numpy as np
import numpy.typing as npt

from kestrix import _checks, _native, _threads
from kestrix._arrays import as_float32

__all__ = ["canny"]

MODES = ("classic", "stages")


def _pixels(image: np.ndarray) -> np.ndarray:
    """8- and 16-bit images are read as they are; every other dtype as float32."""
    if image.dtype in (np.uint8, np.uint16):
        return np.ascontiguousarray(image)
    if image.dtype == np.bool_:
        return np.ascontiguousarray(image).view(np.uint8)
    return as_float32(image)


def canny(
    image: npt.ArrayLike,
    low: float,
    high: float,
    *,
    blur: int = 1,
    mode: Literal["classic", "stages"] = "classic",
    threads: int | None = None,
) -> npt.NDArray[np.uint8]:
    """Find the edges of a grayscale image with Canny's method.

    Parameters
    ----------
    image : array_like
        2-D gray levels of any real dtype. ``uint8`` and ``uint16`` are read as they are,
        other dtypes are converted as ``from_numpy`` converts them.
    low, high : float
        Finite thresholds with ``0 <= low <= high``, in the units of the gradient
        magnitude (``mode="classic"``) or of the magnitude scaled to 0..255
        (``mode="stages"``).
    blur : int, optional
        Passes of the 5 × 5 Gaussian blur before the gradient (0: none).
    mode : {"classic", "stages"}, optional
        ``"classic"``: Canny's own suppression along the gradient direction (four
        sectors) with thresholds on the unscaled magnitude ``sqrt(gx² + gy²)``, so that
        ``canny(img, 50, 100)`` means what
        ``cv2.Canny(cv2.GaussianBlur(img, (5, 5), 1.4), 50, 100, L2gradient=True)`` means.
        ``"stages"``: the composition ``hysterisis(non_max_suppression(sobel_operator(
        gaussian_blur(image, blur))), low, high)`` of the ``_kestrix`` stages.
    threads : int, optional
        Threads to use, any positive int: ``None`` takes $KESTRIX_NUM_THREADS when set,
        else every CPU the process may run on; 1 runs on the calling thread only (the right
        setting inside a process pool). At most as many threads run as the image has bands
        of rows and the process has CPUs, so a larger count starts no more. The result is
        the same for every count.

    Returns
    -------
    numpy.ndarray
        ``uint8`` of the image's shape: 255 at edge pixels, 0 elsewhere. The border of
        width ``b = 2 × blur + 1``, where the filters do not fit, is 0.

    Raises
    ------
    TypeError
        If the image is not real-valued, a threshold is not a number, or ``blur`` or
        ``threads`` is not an int.
    ValueError
        If the image is not 2-D or has fewer than ``2b + 1`` rows or columns, ``blur`` is
        negative, ``mode`` is unknown, ``threads < 1``, a threshold is negative, not
        finite, or ``low > high``, or $KESTRIX_NUM_THREADS is set to anything but a
        positive integer (even when ``threads`` is given).

    Examples
    --------
    A vertical step gives an edge one pixel wide:

    >>> step = np.zeros((12, 12), dtype=np.uint8)
    >>> step[:, 6:] = 200
    >>> canny(step, 50, 100).any(axis=0).nonzero()[0]
    array([5])
    """
    low_value, high_value = _checks.thresholds(low, high)
    passes = _checks.integer(blur, "blur", 0)
    _checks.mode(mode, MODES)
    count = _threads.resolve(threads)
    pixels = _checks.image_2d(image)
    side = 2 * (2 * passes + 1) + 1
    _checks.check_min_size(pixels, side, f"the detector with blur={passes}")
    return _native.canny(_pixels(pixels), low_value, high_value, passes, mode == "stages", count)
