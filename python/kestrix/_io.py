"""Image files in and out as NumPy arrays of gray levels."""

from __future__ import annotations

import errno
import os
import stat

import numpy as np
import numpy.typing as npt

from kestrix import _checks, _native
from kestrix._whole import StrOrBytesPath, write_whole

__all__ = ["imread", "imwrite"]

# Formats by extension, and whether each holds 16-bit gray levels.
FORMATS = {
    ".png": True,
    ".tif": True,
    ".tiff": True,
    ".pgm": True,
    ".jpg": False,
    ".jpeg": False,
    ".bmp": False,
    ".webp": False,
}
# OpenCV's writer parameter for WebP quality (above 100: lossless).
_WEBP_QUALITY = 64


class NotAnImageFileError(IsADirectoryError, ValueError):
    """A directory was given where an image file was expected.

    Both an ``IsADirectoryError``, as ``open`` reports it, and a ``ValueError``, as for any
    other path that holds no readable image.
    """


def _display(path: StrOrBytesPath) -> str:
    return os.fsdecode(path)


# What a path names when it is neither a regular file nor a folder.
_KINDS = {
    stat.S_IFIFO: "a named pipe",
    stat.S_IFCHR: "a character device",
    stat.S_IFBLK: "a block device",
    stat.S_IFSOCK: "a socket",
}


def _require_regular_file(mode: int, name: StrOrBytesPath) -> None:
    if stat.S_ISDIR(mode):
        raise NotAnImageFileError(errno.EISDIR, "Is a directory, not an image file", _display(name))
    if not stat.S_ISREG(mode):
        kind = _KINDS.get(stat.S_IFMT(mode), "a special file")
        raise ValueError(f"{_display(name)!r} is not a regular file ({kind})")


def _contents(name: StrOrBytesPath) -> bytes:
    """The bytes of the file at `name`, read once, so that what is checked is what is decoded.

    A pipe or a device is refused from its status, before it is opened: reading one could
    wait forever. The open itself does not block either, and the status is checked again
    on the open file, in case the name has been replaced in between.
    """
    _require_regular_file(os.stat(name).st_mode, name)
    with open(os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC), "rb") as file:
        _require_regular_file(os.fstat(file.fileno()).st_mode, name)
        return file.read()


def imread(path: StrOrBytesPath) -> npt.NDArray[np.uint8] | npt.NDArray[np.uint16]:
    """Read an image file as a 2-D array of gray levels.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file. Any format that OpenCV decodes (PNG, JPEG, TIFF, BMP, WebP, PGM/PPM, ...).
        Names that are not valid UTF-8 work as ``bytes`` and as ``str`` with the file
        system's surrogate escapes.

    Returns
    -------
    numpy.ndarray
        ``uint16`` gray levels for 16-bit files (PNG, TIFF), unscaled; ``uint8`` for every
        other file, the same values ``_kestrix.imread`` reads. Colour is converted to gray
        as OpenCV's grayscale reading does (0.299 R + 0.587 G + 0.114 B); an alpha channel
        is ignored.

    Raises
    ------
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
    """
    name = os.fspath(path)
    data = _contents(name)
    try:
        return _native.decode(data)
    except ValueError as error:
        raise ValueError(f"{_display(name)!r} is not a readable image file: {error}") from None


def _format_of(path: StrOrBytesPath) -> str:
    extension = os.path.splitext(os.fsdecode(path))[1].lower()
    if extension not in FORMATS:
        known = ", ".join(FORMATS)
        raise ValueError(f"unknown image file extension {extension or '(none)'!r}; use one of {known}")
    return extension


def _pixels(image: np.ndarray, extension: str) -> np.ndarray:
    """The image as C-contiguous uint8, or uint16 where the format holds it."""
    if image.dtype == np.uint16:
        if not FORMATS[extension]:
            raise ValueError(f"{extension} files hold 8-bit gray levels; convert the uint16 image first")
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
    """Write a 2-D array as an image file whose format follows the extension.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file to write: ``.png``, ``.jpg``/``.jpeg``, ``.tif``/``.tiff``, ``.bmp``,
        ``.webp`` (lossless) or ``.pgm`` (any case). An existing file is replaced.
    image : array_like
        2-D gray levels. ``uint8`` is written as it is; ``uint16`` as it is where the
        format holds 16 bits (PNG, TIFF, PGM); ``bool`` as 0 and 255; every other real
        dtype is rounded to the nearest integer (halves to even) and clipped to 0..255,
        with NaN written as 0.

    Raises
    ------
    TypeError
        If the image does not hold real numbers.
    ValueError
        For an unknown extension, an image that is not 2-D or is empty, or a ``uint16``
        image for an 8-bit format; raised before anything is written.
    OSError
        If the file cannot be written. The file appears whole or not at all, even if the
        process is killed part-way: it is written unnamed (or under a temporary name) in the
        same folder and only then named ``path``, so a failed write leaves any existing
        file at ``path`` as it was.
    """
    extension = _format_of(path)
    pixels = _pixels(_checks.image_2d(image), extension)
    data = _native.encode(extension, pixels, _parameters(extension))
    write_whole(path, data)
