"""Image files in and out as NumPy arrays of gray levels or RGB colour."""

from __future__ import annotations

import os
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

from kestrix import _checks
from kestrix._reading import NotAnImageFileError, contents, not_readable
from kestrix._whole import StrOrBytesPath, write_whole

__all__ = ["NotAnImageFileError", "imread", "imwrite"]


class _Format(NamedTuple):
    sixteen_bit: bool  # holds 16 bits a channel
    channels: tuple[int, ...]  # 1 gray, 3 RGB, 4 RGBA


_COLOUR_AND_ALPHA = (1, 3, 4)
# Formats by extension. JPEG and BMP have no alpha channel (OpenCV would drop it); PGM
# holds gray levels only.
FORMATS = {
    ".png": _Format(True, _COLOUR_AND_ALPHA),
    ".tif": _Format(True, _COLOUR_AND_ALPHA),
    ".tiff": _Format(True, _COLOUR_AND_ALPHA),
    ".pgm": _Format(True, (1,)),
    ".jpg": _Format(False, (1, 3)),
    ".jpeg": _Format(False, (1, 3)),
    ".bmp": _Format(False, (1, 3)),
    ".webp": _Format(False, _COLOUR_AND_ALPHA),
}
# OpenCV's writer parameter for WebP quality (above 100: lossless).
_WEBP_QUALITY = 64


def imread(
    path: StrOrBytesPath, *, color: bool = False
) -> npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32]:
    """Read an image file as an array of gray levels, or of RGB colour.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file. Any format that OpenCV decodes (PNG, JPEG, TIFF, BMP, WebP, PGM/PPM, ...).
        Names that are not valid UTF-8 work as ``bytes`` and as ``str`` with the file
        system's surrogate escapes.
    color : bool, keyword-only
        False (default): a 2-D array of gray levels. Colour is converted to gray as
        OpenCV's grayscale reading does (0.299 R + 0.587 G + 0.114 B); an alpha channel
        is ignored. True: an array of shape (rows, cols, 3) in R, G, B order; a gray file
        gives three equal channels and an alpha channel is dropped (8- and 16-bit TIFF
        files come as libtiff reads them for OpenCV, their colour multiplied by alpha).

    Returns
    -------
    numpy.ndarray
        ``uint16`` for 16-bit files (PNG, TIFF), unscaled; ``float32`` for floating-point
        TIFF files (32- or 64-bit, the values as stored, a colour one made gray by the
        same weights as above, computed in double precision); ``uint8`` for every other
        file. Gray ``uint8`` values are those that ``_kestrix.imread`` reads.

    Raises
    ------
    TypeError
        If ``color`` is not a bool.
    FileNotFoundError
        If there is no file at ``path``.
    ValueError
        If the file is not a readable image: a JPEG file that ends before its image does
        (one still being written, say), a pipe, device or other file that is not a regular
        file (refused without waiting for data), or data that no codec decodes, in which case
        the codec's own message is the reason given. A directory raises
        ``NotAnImageFileError``, which is both a ``ValueError`` and an
        ``IsADirectoryError``. Messages name the path. The codecs print nothing to
        standard error.
    OSError
        If the file cannot be opened (no permission, ...).

    Examples
    --------
    >>> import numpy as np, os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "red.png")
    >>> imwrite(path, np.full((2, 3, 3), [255, 0, 0], dtype=np.uint8))
    >>> imread(path, color=True)[0, 0], imread(path)[0, 0]
    (array([255,   0,   0], dtype=uint8), np.uint8(76))
    """
    if not isinstance(color, bool):
        raise TypeError(f"color must be a bool, got {type(color).__name__}")
    name = os.fspath(path)
    data = contents(name)
    from kestrix import _files  # OpenCV and its codecs load on the first file read or written

    try:
        return _files.decode(data, color)
    except ValueError as error:
        raise not_readable(name, error) from None


def _format_of(path: StrOrBytesPath) -> str:
    extension = os.path.splitext(os.fsdecode(path))[1].lower()
    if extension not in FORMATS:
        known = ", ".join(FORMATS)
        raise ValueError(f"unknown image file extension {extension or '(none)'!r}; use one of {known}")
    return extension


def _image(image: npt.ArrayLike) -> np.ndarray:
    """A non-empty real array of gray levels (2-D) or of RGB or RGBA colour (3-D)."""
    result = _checks.real_array(image)
    if not (result.ndim == 2 or result.ndim == 3 and result.shape[2] in (3, 4)):
        raise ValueError(
            f"image must be 2-D gray, (rows, cols, 3) RGB or (rows, cols, 4) RGBA, got shape {result.shape}"
        )
    _checks.check_size(result)
    return result


def _pixels(image: np.ndarray, extension: str) -> np.ndarray:
    """The image as C-contiguous uint8, or uint16 where the format holds it."""
    kind = FORMATS[extension]
    channels = 1 if image.ndim == 2 else image.shape[2]
    if channels not in kind.channels:
        holds = "gray levels only" if kind.channels == (1,) else "no alpha channel; drop it with image[..., :3]"
        raise ValueError(f"{extension} files hold {holds}, got an image of shape {image.shape}")
    if image.dtype == np.uint16:
        if not kind.sixteen_bit:
            raise ValueError(f"{extension} files hold 8 bits a channel; convert the uint16 image first")
        return np.ascontiguousarray(image)
    if image.dtype == np.bool_:
        return np.where(image, np.uint8(255), np.uint8(0))
    if image.dtype != np.uint8:
        with np.errstate(invalid="ignore"):
            image = np.clip(np.nan_to_num(np.rint(image), nan=0.0), 0, 255)
    return np.ascontiguousarray(image, dtype=np.uint8)


def _parameters(extension: str) -> list[int]:
    return [_WEBP_QUALITY, 101] if extension == ".webp" else []


def imwrite(path: StrOrBytesPath, image: npt.ArrayLike) -> None:
    """Write gray levels or RGB(A) colour as an image file whose format follows the extension.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file to write: ``.png``, ``.jpg``/``.jpeg``, ``.tif``/``.tiff``, ``.bmp``,
        ``.webp`` (lossless) or ``.pgm`` (any case). An existing file is replaced.
    image : array_like
        2-D gray levels, or colour of shape (rows, cols, 3) in R, G, B order or (rows,
        cols, 4) with alpha last. Alpha is written to PNG, TIFF and WebP files (WebP
        keeps no colour where alpha is 0); JPEG and
        BMP files have no alpha channel, so an RGBA image is refused for them rather than
        losing it silently; PGM files hold gray levels only. ``uint8`` is written as it
        is; ``uint16`` as it is where the format holds 16 bits (PNG, TIFF, PGM); ``bool``
        as 0 and 255; every other real dtype is rounded to the nearest integer (halves to
        even) and clipped to 0..255, with NaN written as 0.

    Raises
    ------
    TypeError
        If the image does not hold real numbers.
    ValueError
        For an unknown extension, an image of another shape (the message names it) or an
        empty one, channels that the format does not hold, or a ``uint16`` image for an
        8-bit format; raised before anything is written.
    OSError
        If the file cannot be written. The file appears whole or not at all, even if the
        process is killed part-way: it is written unnamed (or under a temporary name) in the
        same folder and only then named ``path``, so a failed write leaves any existing
        file at ``path`` as it was.
    """
    extension = _format_of(path)
    pixels = _pixels(_image(image), extension)
    from kestrix import _files

    data = _files.encode(extension, pixels, _parameters(extension))
    write_whole(path, data)
