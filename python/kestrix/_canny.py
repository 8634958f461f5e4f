"""The one-call Canny detector."""

from __future__ import annotations

import functools
from typing import TYPE_CHECKING, Literal, TypedDict, Unpack, overload

import numpy as np
import numpy.typing as npt

from kestrix import _checks, _chunked, _native, _parameters
from kestrix._arrays import as_float32

if TYPE_CHECKING:
    import dask.array as da

__all__ = ["canny"]


def _pixels(image: np.ndarray) -> np.ndarray:
    """8- and 16-bit images are read as they are; every other dtype as float32."""
    if image.dtype in (np.uint8, np.uint16):
        return np.ascontiguousarray(image)
    if image.dtype == np.bool_:
        return np.ascontiguousarray(image).view(np.uint8)
    return as_float32(image)


def _image(value: npt.ArrayLike) -> np.ndarray:
    """A non-empty gray (H, W) or colour (H, W, 3 | 4) array of real numbers."""
    image = _checks.real_array(value)
    if image.ndim == 3 and image.shape[2] not in (3, 4):
        raise ValueError(f"a colour image must have 3 or 4 channels, got shape {image.shape}")
    if image.ndim not in (2, 3):
        raise ValueError(f"image must be 2-D (gray) or 3-D (colour), got shape {image.shape}")
    _checks.check_size(image)
    return image


@functools.cache
def _default_scale(dtype: np.dtype) -> float:
    """The largest value of an integer dtype; 1.0 for float and bool. Kept per dtype:
    ``numpy.iinfo`` costs more than a small image's whole detection."""
    return float(np.iinfo(dtype).max) if dtype.kind in "iu" else 1.0


def _mask(value: object, image: np.ndarray, border: str) -> np.ndarray | None:
    if value is None:
        return None
    if not isinstance(value, np.ndarray) or value.dtype != np.bool_:
        kind = f"dtype {value.dtype}" if isinstance(value, np.ndarray) else type(value).__name__
        raise TypeError(f"mask must be a bool array, got {kind}")
    if value.shape != image.shape[:2]:
        raise ValueError(f"mask must have the image's shape {image.shape[:2]}, got {value.shape}")
    if border == "valid":
        raise ValueError('mask cannot be used with border="valid": choose another border')
    return np.ascontiguousarray(value)


class _Options(TypedDict, total=False):
    """The keyword options other than the mask, for the overloads of ``canny``."""

    blur: int | None
    sigma: float | None
    border: Literal["nearest", "mirror", "reflect", "constant", "valid"] | None
    norm: Literal["L2", "L1"]
    aperture: Literal[3, 5, 7]
    quantiles: bool
    mode: Literal["classic", "stages"]
    threads: int | None


@overload
def canny(
    image: np.ndarray,
    low: float | None = ...,
    high: float | None = ...,
    *,
    mask: npt.NDArray[np.bool_] | None = ...,
    **options: Unpack[_Options],
) -> npt.NDArray[np.uint8]: ...


@overload
def canny(
    image: da.Array,
    low: float | None = ...,
    high: float | None = ...,
    *,
    mask: npt.NDArray[np.bool_] | da.Array | None = ...,
    **options: Unpack[_Options],
) -> da.Array: ...


@overload
def canny(
    image: npt.ArrayLike,
    low: float | None = ...,
    high: float | None = ...,
    *,
    mask: npt.NDArray[np.bool_] | None = ...,
    **options: Unpack[_Options],
) -> npt.NDArray[np.uint8]: ...


def canny(
    image: npt.ArrayLike | da.Array,
    low: float | None = None,
    high: float | None = None,
    *,
    blur: int | None = None,
    sigma: float | None = None,
    border: Literal["nearest", "mirror", "reflect", "constant", "valid"] | None = None,
    norm: Literal["L2", "L1"] = "L2",
    aperture: Literal[3, 5, 7] = 3,
    mask: npt.NDArray[np.bool_] | da.Array | None = None,
    quantiles: bool = False,
    mode: Literal["classic", "stages"] = "classic",
    threads: int | None = None,
) -> npt.NDArray[np.uint8] | da.Array:
    """Find the edges of an image with Canny's method.

    The classic mode, in short, on each channel x (float32 throughout, each operation
    rounded on its own):

    1. smoothing S: ``blur`` passes of a 5 × 5 Gaussian kernel, or a Gaussian of ``sigma``
       (radius ``floor(4 sigma + 0.5)``, a pass along rows then one along columns);
    2. gradients gx, gy: OpenCV's Sobel kernels of the ``aperture``, differences first, so
       that a flat region has gradient exactly 0;
    3. magnitude m: ``sqrt(gx² + gy²)`` (``norm="L2"``) or ``|gx| + |gy|`` (``"L1"``); in
       colour each pixel takes the channel with the largest m;
    4. OpenCV's non-maximum suppression along one of four sectors of the gradient's
       direction (m is 0 beyond the image);
    5. hysteresis: pixels with m > ``high`` are edges, and so are pixels with m > ``low``
       8-connected to them through such pixels.

    Every filter step sees beyond the image by the ``border`` rule. On 8-bit input,
    ``canny(x, low, high, blur=0)`` is ``cv2.Canny(x, low, high, L2gradient=True)`` pixel
    for pixel, ``norm="L1"`` is its default ``L2gradient=False`` and ``aperture=5`` its
    ``apertureSize=5``.

    ========================  ===============================  =====================================
    kestrix.canny             cv2.Canny                        skimage.feature.canny
    ========================  ===============================  =====================================
    ``low``, ``high``         ``threshold1``, ``threshold2``   ``low_threshold``, ``high_threshold``
    ``blur=0``                (no smoothing of its own)        ``sigma=0``
    ``sigma``                 ``cv2.GaussianBlur`` first       ``sigma``
    ``aperture``              ``apertureSize``                 (3 only)
    ``norm="L2"`` / ``"L1"``  ``L2gradient=True`` / ``False``  (L2 only)
    ``border``                replicate, in its Sobel step     ``mode`` (default ``"constant"``)
    ``mask``                  (none)                           ``mask``
    ``quantiles``             (none)                           ``use_quantiles``
    colour (H, W, 3 | 4)      colour, 8-bit only               (gray only)
    ========================  ===============================  =====================================

    Parameters
    ----------
    image : array_like
        Gray levels (H, W), or colour (H, W, 3) or (H, W, 4) whose fourth channel (alpha)
        is ignored, of any real dtype: ``uint8`` and ``uint16`` are read as they are,
        other dtypes are converted as ``from_numpy`` converts them.
        A ``dask.array.Array`` in any chunks gives a lazy Dask array of the edges, in the
        chunks of its first two axes, equal to the result for ``image.compute()``: each
        chunk is detected with a halo of its neighbours, hysteresis is joined across
        chunks, and the quantiles and stages mode's scale are taken over the whole image.
    low, high : float, optional
        Thresholds on the gradient magnitude, ``0 <= low <= high``; a pixel must exceed
        them (strictly, as in OpenCV). The defaults are 0.1 and 0.2 times the largest value
        of an integer dtype (25.5 and 51 for ``uint8``, 6553.5 and 13107 for ``uint16``),
        or of 1.0 for float and bool images, scikit-image's defaults in these units. The
        magnitude of a step of height d is about 4 d (aperture 3), so for 16-bit data scale
        8-bit thresholds by 257, and for float data in [0, 1] divide them by 255. With
        ``quantiles=True`` both are required and are quantiles in [0, 1] instead.
    blur : int, optional
        Passes of the 5 × 5 Gaussian blur before the gradient (0: none). The default is 1
        when ``sigma`` is not given. Not with ``sigma``.
    sigma : float, optional
        The standard deviation of a Gaussian smoothing instead of ``blur``, at most 1000;
        0 is none.
    border : {"nearest", "mirror", "reflect", "constant", "valid"}, optional
        How every filter step sees beyond the image, with scipy.ndimage's names:
        ``"nearest"`` (the default: aaa|abcd|ddd), ``"mirror"`` (cb|abcd|cb), ``"reflect"``
        (ba|abcd|dc), ``"constant"`` (zeros), or ``"valid"``: no extension, each step keeps
        only the pixels whose window lies inside, and a frame of width ``b`` (the radius of
        the smoothing plus ``aperture // 2``) is 0.
    norm : {"L2", "L1"}, optional
        The gradient magnitude.
    aperture : {3, 5, 7}, optional
        The size of the Sobel kernels.
    mask : numpy.ndarray of bool, optional
        (H, W): only pixels of the mask eroded by 3 × 3 may be edges, and pixels whose
        smoothing window leaves the mask are smoothed over the mask only, so that its rim
        (the dark surround of a microscope's field of view) makes no edge. Not with
        ``border="valid"``.
    quantiles : bool, optional
        Whether ``low`` and ``high`` are quantiles (numpy.quantile's method "lower") of the
        magnitudes of the pixels that may be edges (NaN left out).
    mode : {"classic", "stages"}, optional
        ``"stages"``: the composition ``hysterisis(non_max_suppression(sobel_operator(
        gaussian_blur(image, blur))), low, high)`` of the ``_kestrix`` stages, which scale
        the magnitude to 0..255; it takes only gray images, required thresholds, ``blur``
        and ``threads``.
    threads : int, optional
        Threads to use, any positive int: ``None`` takes $KESTRIX_NUM_THREADS when set,
        else every CPU the process may run on; 1 runs on the calling thread only (the right
        setting inside a process pool). At most as many threads run as the image has bands
        of rows and the process has CPUs, so a larger count starts no more. The result is
        the same bit for bit for every count and CPU.

    Returns
    -------
    numpy.ndarray or dask.array.Array
        ``uint8`` (H, W): 255 at edge pixels, 0 elsewhere.

    Raises
    ------
    TypeError
        If the image is not real-valued, a threshold or ``sigma`` is not a number,
        ``blur`` or ``threads`` is not an int, ``quantiles`` not a bool, ``mask`` not a
        bool array, or stages mode lacks a threshold.
    ValueError
        If the image is not (H, W), (H, W, 3) or (H, W, 4), is empty or, with
        ``border="valid"`` or stages mode, smaller than ``2b + 1``; if ``border``, ``norm``,
        ``aperture`` or ``mode`` is unknown; ``blur`` is negative or given with ``sigma``;
        ``sigma`` is negative or not finite; the mask's shape is not the image's or it is
        given with ``border="valid"``; ``threads < 1``; a threshold is negative, not
        finite, ``low > high``, or a quantile is above 1; stages mode is given another
        option; or $KESTRIX_NUM_THREADS is set to anything but a positive integer (even
        when ``threads`` is given).

    Examples
    --------
    A vertical step gives an edge one pixel wide, on its dark side as in OpenCV:

    >>> step = np.zeros((12, 12), dtype=np.uint8)
    >>> step[:, 6:] = 200
    >>> canny(step, 50, 100, blur=0).any(axis=0).nonzero()[0]
    array([5])

    A flat image has no edges, at any threshold:

    >>> canny(np.full((5, 5), 0.3), 0, 0).any()
    np.False_
    """
    options: _Options = {
        "blur": blur,
        "sigma": sigma,
        "border": border,
        "norm": norm,
        "aperture": aperture,
        "quantiles": quantiles,
        "mode": mode,
        "threads": threads,
    }
    if _chunked.is_dask_array(image):
        return _chunked.canny(image, low, high, mask=mask, **options)  # type: ignore[arg-type]
    detection = _parameters.detection(low, high, masked=mask is not None, **options)
    pixels = _image(image)
    if detection.stages and pixels.ndim != 2:
        raise ValueError(f"mode='stages' takes a gray (H, W) image, got shape {pixels.shape}")
    low_value, high_value = detection.thresholds(_default_scale(pixels.dtype))
    plane = _mask(mask, pixels, detection.border)
    detection.check_size(*pixels.shape[:2])
    return _native.canny(_pixels(pixels), low_value, high_value, mask=plane, **detection.native())
