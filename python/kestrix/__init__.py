"""kestrix: Canny edge detection on NumPy arrays and image files.

The detector: ``canny(image, low, high, ...)``, uint8 with 255 at edges. Image files:
``imread(path)``, ``imwrite(path, image)``. The five stages of stages mode, float32:
``gaussian_blur``, ``sobel_operator``, ``non_max_suppression``, ``double_threshold``,
``hysteresis``. Between NumPy arrays and ``_kestrix.Tensor``: ``from_numpy``,
``to_numpy``. Folders of images: ``kestrix.batch.detect_files`` and the command
``kestrix edges``. The installed version: ``kestrix.__version__``.

>>> import numpy as np
>>> import kestrix
>>> image = np.zeros((10, 10), dtype=np.uint8)
>>> image[:, 5:] = 200                       # a vertical step
>>> edges = kestrix.canny(image, 50, 100)    # uint8, 255 at edges
>>> edges.shape, edges.any(axis=0).nonzero()[0]
((10, 10), array([5]))

Bad arguments raise ``TypeError`` or ``ValueError`` naming the parameter. ``imread``
raises ``FileNotFoundError``, ``ValueError`` for a file that is no readable image, and
``NotAnImageFileError`` (both ``IsADirectoryError`` and ``ValueError``) for a directory.
"""

import importlib
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    __version__: str
    from kestrix._arrays import from_numpy, to_numpy
    from kestrix._canny import canny
    from kestrix._io import imread, imwrite
    from kestrix._reading import NotAnImageFileError as NotAnImageFileError  # exported; not in __all__, see below
    from kestrix._stages import double_threshold, gaussian_blur, hysteresis, non_max_suppression, sobel_operator

# The exception stays out of __all__: help(kestrix) shows every class of __all__ with the
# ninety members it inherits, which buried the functions. The docstring names it.
__all__ = [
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

# Where each name lives. They are imported on first use (PEP 562), so that the command,
# which needs none of them, starts without NumPy.
_HOMES = {
    "from_numpy": "kestrix._arrays",
    "to_numpy": "kestrix._arrays",
    "canny": "kestrix._canny",
    "imread": "kestrix._io",
    "imwrite": "kestrix._io",
    "NotAnImageFileError": "kestrix._reading",
    **dict.fromkeys(
        ["double_threshold", "gaussian_blur", "hysteresis", "non_max_suppression", "sobel_operator"], "kestrix._stages"
    ),
}


def __getattr__(name: str) -> object:
    if name == "__version__":
        # Looked up on first use: importlib.metadata costs the command's start-up time.
        from importlib import metadata

        version = metadata.version(__name__)
        globals()[name] = version
        return version
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(home), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    # help(kestrix) lists what this gives: the names to load, not the hooks that load them.
    hooks = {"TYPE_CHECKING", "__dir__", "__getattr__", "importlib"}
    return sorted(set(globals()) - hooks | set(_HOMES) | {"__version__"})
