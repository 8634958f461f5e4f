"""kestrix: a fast Canny edge detector for grayscale images, on NumPy arrays.

Arrays in and out (``from_numpy``, ``to_numpy`` for ``_kestrix.Tensor``), image files both
ways (``imread``, ``imwrite``), the five stages of the detector, and the whole detector in
one call (``canny``).
"""

from kestrix._arrays import from_numpy, to_numpy
from kestrix._canny import canny
from kestrix._io import NotAnImageFileError, imread, imwrite
from kestrix._stages import double_threshold, gaussian_blur, hysteresis, non_max_suppression, sobel_operator

__all__ = [
    "NotAnImageFileError",
    "canny",
    "double_threshold",
    "from_numpy",
    "gaussian_blur",
    "hysteresis",
    "imread",
    "imwrite",
    "non_max_suppression",
    "sobel_operator",
    "to_numpy",
]
