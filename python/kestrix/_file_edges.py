"""The edge map of one image file, as the bytes of its PNG, without NumPy.

The native code decodes, detects and encodes; this module reads the file and checks what
:func:`kestrix.imread` and :func:`kestrix.canny` check, in their words, so that the
command gives the same outputs and reasons as those two functions would, and starts
without loading NumPy.
"""

from __future__ import annotations

from kestrix import _checks, _parameters
from kestrix._reading import contents, not_readable
from kestrix._settings import Settings

__all__ = ["PNG_PARAMS", "edges_png"]

# A two-level map as a 1-bit gray PNG, run-length coded at the fastest level. Measured on
# edge maps of photographs (1080 x 1920 and 4000 x 3000) against OpenCV's default 8-bit
# PNG: 1.4 times faster to encode and files 40 to 45 % smaller; against 1 bit a pixel
# alone, about as fast and a third smaller. Readers expand the bits back to 0 and 255.
_PNG_COMPRESSION, _PNG_STRATEGY, _PNG_BILEVEL = 16, 17, 18  # OpenCV's IMWRITE_PNG_* codes
_PNG_STRATEGY_RLE = 3
PNG_PARAMS = [_PNG_BILEVEL, 1, _PNG_COMPRESSION, 1, _PNG_STRATEGY, _PNG_STRATEGY_RLE]

# The largest value of each dtype a file decodes to: the default thresholds are 0.1 and
# 0.2 of it, as kestrix.canny takes them.
_SCALES = {"uint8": 255.0, "uint16": 65535.0, "float32": 1.0}


def _refuse_large(width: int, height: int, max_pixels: int) -> None:
    pixels = width * height
    if pixels > max_pixels:
        raise ValueError(
            f"{width} × {height} = {pixels} pixels is more than --max-pixels (max_pixels) {max_pixels}; "
            "read it as a Dask array instead (see the user guide's page on Dask)"
        )


def edges_png(source: str, settings: Settings) -> bytes:
    """The PNG file of the edges of the image file `source`: ``kestrix.canny`` of
    ``kestrix.imread`` with `settings`, refused before decoding when its header gives more
    than ``settings.max_pixels`` pixels (after, for formats whose header is not read).

    Raises
    ------
    Exception
        What ``kestrix.imread`` or ``kestrix.canny`` would raise, or ValueError for a file
        with too many pixels.
    """
    data = contents(source)
    from kestrix import _files  # OpenCV and its codecs load with the first file

    extent = _files.extent(data)
    if extent is not None:
        _refuse_large(*extent, settings.max_pixels)
    try:
        image = _files.decode_image(data, settings.color)
    except ValueError as error:
        raise not_readable(source, error) from None
    rows, cols = image.shape[:2]
    _refuse_large(cols, rows, settings.max_pixels)
    detection = _parameters.detection(mode=settings.mode, threads=settings.threads, **settings.options())
    _checks.check_size(image)
    low, high = detection.thresholds(_SCALES[image.dtype])
    detection.check_size(rows, cols)
    return _files.edges_png(image, low, high, parameters=PNG_PARAMS, **detection.native())
