"""kestrix.canny on Dask arrays: the edges of an image too large for memory, chunk by chunk.

Every output pixel of the classic detector depends on the input within a fixed reach,
except for hysteresis, which follows an edge across any number of chunks. So each chunk
is detected on a block that carries a halo of ``reach`` pixels from its neighbours, which
gives the chunk's weak-or-strong pixels exactly their whole-image classes; the chunk's
components of those pixels are labelled, and only the labels on the chunk's four faces
leave the task. One small task joins the face labels of touching chunks (faces and
corners, 8-connected) and marks every joined component that holds a strong pixel; a last
map over the chunks writes 255 on the pixels of marked components. No task holds more
than a chunk, its halo and the summaries of the faces.
"""

from __future__ import annotations

import functools
import math
import operator
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import dask.array as da

__all__ = ["canny", "is_dask_array"]

# 8-connectivity, as hysteresis joins pixels.
EIGHT = np.ones((3, 3), dtype=bool)
APERTURE_REACH = {3: 1, 5: 2, 7: 3}


def is_dask_array(value: object) -> bool:
    """Whether ``value`` is a ``dask.array.Array``, without importing Dask when nobody has."""
    module = sys.modules.get("dask.array")
    return module is not None and isinstance(value, module.Array)


def _detect(image: np.ndarray, low: float, high: float, **options: Any) -> npt.NDArray[np.uint8]:
    """The in-memory detector: chunks are detected with exactly the call a user makes."""
    from kestrix._canny import canny

    return canny(image, low, high, **options)


def _default_thresholds(dtype: np.dtype[Any]) -> tuple[float, float]:
    """0.1 and 0.2 times the largest value of an integer dtype, or of 1.0 for float and bool."""
    top = float(np.iinfo(dtype).max) if dtype.kind in "iu" else 1.0
    return 0.1 * top, 0.2 * top


def _reach(blur: int | None, sigma: float | None, aperture: int, border: str | None) -> int:
    """The halo a chunk needs so that its pixels get their whole-image classes.

    Smoothing (2 per blur pass, or the Gaussian's radius), the Sobel kernel's half width,
    one for suppression and one more for the mask's 3 × 3 erosion. With ``"valid"`` the
    block must also keep the detector's minimum size where a chunk is small.
    """
    smoothing = math.floor(4 * sigma + 0.5) if sigma is not None else 2 * (1 if blur is None else blur)
    filters = smoothing + APERTURE_REACH[aperture]
    return max(filters + 2, 2 * filters) if border == "valid" else filters + 2


def _bounds(chunks: Sequence[int]) -> list[int]:
    return [0, *np.cumsum(chunks).tolist()]


def _classes(
    block: np.ndarray,
    mask: np.ndarray | None,
    *,
    crop: tuple[slice, slice],
    low: float,
    high: float,
    options: dict[str, Any],
) -> tuple[np.ndarray, np.ndarray, tuple[np.ndarray, ...], tuple[np.ndarray, ...]]:
    """A chunk's weak-or-strong pixels and its pixels already known to be edges (both as
    packed bits), and the labels of the pixels on its four faces with whether each one's
    component holds a strong pixel."""
    from scipy import ndimage

    # canny(x, t, t) is exactly the pixels kept by suppression with a magnitude above t:
    # hysteresis has nothing to add to a strong pixel. The block's own hysteresis cannot be
    # trusted beyond the chunk, where the halo's outer pixels have the wrong classes.
    weak = _detect(block, low, low, mask=mask, **options)[crop] > 0
    strong = weak if low == high else _detect(block, high, high, mask=mask, **options)[crop] > 0
    labels, count = ndimage.label(weak, structure=EIGHT)
    flags = np.zeros(count + 1, dtype=bool)
    flags[labels[strong]] = True
    # Copies: views would keep the whole chunk's labels alive until the last task.
    faces = tuple(face.copy() for face in (labels[0], labels[-1], labels[:, 0], labels[:, -1]))
    return np.packbits(weak), np.packbits(flags[labels]), faces, tuple(flags[face] for face in faces)


def _pairs(first: np.ndarray, second: np.ndarray, shifts: Sequence[int]) -> np.ndarray:
    """(label in first, label in second) of the pixels of two touching lines that are
    8-neighbours: second[k + shift] beside first[k]."""
    found = []
    for shift in shifts:
        a = first[max(0, -shift) : len(first) - max(0, shift)]
        b = second[max(0, shift) : len(second) - max(0, -shift)]
        both = (a > 0) & (b > 0)
        found.append(np.stack([a[both], b[both]], axis=1))
    return np.concatenate(found) if found else np.empty((0, 2), dtype=np.int64)


def _join(
    grid: tuple[int, int], faces: list[tuple[np.ndarray, ...]], flags: list[tuple[np.ndarray, ...]]
) -> list[np.ndarray]:
    """For each chunk, its face labels without a strong pixel of their own whose component
    across chunks holds one."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    rows, cols = grid
    names = [np.unique(np.concatenate(chunk)) for chunk in faces]
    offsets = _bounds([len(n) for n in names])
    strong = np.zeros(offsets[-1], dtype=bool)
    for k, chunk in enumerate(faces):
        for face, face_flags in zip(chunk, flags[k]):
            strong[offsets[k] + np.searchsorted(names[k], face[face_flags])] = True

    links = []

    def link(k: int, first: np.ndarray, m: int, second: np.ndarray, shifts: Sequence[int]) -> None:
        pairs = _pairs(first, second, shifts)
        a = offsets[k] + np.searchsorted(names[k], pairs[:, 0])
        b = offsets[m] + np.searchsorted(names[m], pairs[:, 1])
        links.append(np.stack([a, b]))

    for i in range(rows):
        for j in range(cols):
            k = i * cols + j
            if j + 1 < cols:  # right face against the next chunk's left face
                link(k, faces[k][3], k + 1, faces[k + 1][2], (-1, 0, 1))
            if i + 1 < rows:  # bottom face against the top face below, and the corners
                below = k + cols
                link(k, faces[k][1], below, faces[below][0], (-1, 0, 1))
                if j + 1 < cols:
                    link(k, faces[k][1][-1:], below + 1, faces[below + 1][0][:1], (0,))
                if j > 0:
                    link(k, faces[k][1][:1], below - 1, faces[below - 1][0][-1:], (0,))
    edges = np.concatenate(links, axis=1) if links else np.empty((2, 0), dtype=np.int64)
    size = offsets[-1]
    graph = coo_matrix((np.ones(edges.shape[1], dtype=bool), (edges[0], edges[1])), shape=(size, size))
    _, component = connected_components(graph, directed=False)
    marked = np.zeros(component.max(initial=0) + 1, dtype=bool)
    marked[component[strong]] = True
    gained = marked[component] & ~strong
    return [names[k][gained[offsets[k] : offsets[k + 1]]] for k in range(len(faces))]


def _edges(weak: np.ndarray, known: np.ndarray, shape: tuple[int, int], joined: np.ndarray) -> npt.NDArray[np.uint8]:
    """The chunk's edges: its components that hold a strong pixel, and those joined to one
    in other chunks (labelled again as the first pass labelled them)."""
    from scipy import ndimage

    def unpack(bits: np.ndarray) -> npt.NDArray[np.bool_]:
        return np.unpackbits(bits, count=shape[0] * shape[1]).reshape(shape).view(np.bool_)

    edges = unpack(known)
    if joined.size:
        labels, count = ndimage.label(unpack(weak), structure=EIGHT)
        gained = np.zeros(count + 1, dtype=bool)
        gained[joined] = True
        edges |= gained[labels]
    return edges.view(np.uint8) * np.uint8(255)


def _validate(x: da.Array, low: object, high: object, mask: object, options: dict[str, Any]) -> None:
    """Runs the in-memory detector's own checks, so that bad options raise here, before any
    chunk is read, with the in-memory call's messages."""
    if x.ndim not in (2, 3):
        raise ValueError(f"image must be a 2-D (gray) or 3-D (colour) Dask array, got shape {x.shape}")
    if any(math.isnan(size) for sizes in x.chunks for size in sizes):
        raise ValueError(f"image has unknown chunk sizes {x.chunks}: call compute_chunk_sizes() first")
    if mask is not None and np.shape(cast(npt.ArrayLike, mask)) != x.shape[:2]:
        raise ValueError(f"mask must have the image's shape {x.shape[:2]}, got {np.shape(cast(npt.ArrayLike, mask))}")
    try:
        side = 2 * _reach(options["blur"], options["sigma"], options["aperture"], options["border"]) + 1
    except (TypeError, ValueError, KeyError, OverflowError):
        side = 1  # the checks below name what is wrong
    shape = (min(x.shape[0], side), min(x.shape[1], side), *x.shape[2:])
    # A sample of the mask of its own dtype, or the object itself when it is no array, so
    # that the in-memory call names its type.
    dtype = getattr(mask, "dtype", None)
    sample = mask if dtype is None else np.zeros(shape[:2], dtype=dtype)
    _detect(np.zeros(shape, dtype=x.dtype), cast(float, low), cast(float, high), mask=sample, **options)


def _assemble(pieces: list[list[np.ndarray]]) -> np.ndarray:
    return np.concatenate([np.concatenate(row, axis=1) for row in pieces], axis=0)


def _pieces(bounds: list[int], span: slice) -> list[tuple[int, slice]]:
    """The chunks along one axis that ``span`` covers, each with the slice of it covered."""
    first = int(np.searchsorted(bounds, span.start, side="right")) - 1
    last = int(np.searchsorted(bounds, span.stop - 1, side="right")) - 1
    return [(a, slice(max(span.start, bounds[a]) - bounds[a], min(span.stop, bounds[a + 1]) - bounds[a])) for a in range(first, last + 1)]


class _Graph:
    """The tasks of one detection: their keys carry a token of everything they depend on."""

    def __init__(self, token: str, rows: list[int], cols: list[int]) -> None:
        self.token, self.rows, self.cols = token, rows, cols
        self.tasks: dict[object, object] = {}

    def key(self, step: str, *index: int) -> tuple[object, ...]:
        return (f"kestrix-{step}-{self.token}", *index)

    def window(self, source: tuple[str, int], window: tuple[slice, slice], chunk: tuple[int, int]) -> object:
        """A task for the ``window`` of the array named ``source[0]`` (of rank
        ``source[1]``): the pieces of its chunks that the window covers, each cut out on its
        own so that only those pieces move between workers."""
        name, rank = source
        rows, cols = self.rows, self.cols
        pieces = []
        for a, r in _pieces(rows, window[0]):
            line = []
            for b, c in _pieces(cols, window[1]):
                key: object = (name, a, b) + (0,) * (rank - 2)
                if (r.stop - r.start, c.stop - c.start) != (rows[a + 1] - rows[a], cols[b + 1] - cols[b]):
                    part = self.key(f"{name}-part", *chunk, a, b)
                    self.tasks[part] = (operator.getitem, key, (r, c))
                    key = part
                line.append(key)
            pieces.append(line)
        if len(pieces) == len(pieces[0]) == 1:
            return pieces[0][0]
        block = self.key(f"{name}-window", *chunk)
        self.tasks[block] = (_assemble, pieces)
        return block


def canny(
    x: da.Array,
    low: float | None = None,
    high: float | None = None,
    *,
    mask: npt.NDArray[np.bool_] | da.Array | None = None,
    threads: int | None = None,
    **options: Any,
) -> da.Array:
    """The edges of a Dask array, lazily, equal to the in-memory detector's bit for bit."""
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    options = {"blur": None, "sigma": None, "border": None, "norm": "L2", "aperture": 3, **options}
    options["threads"] = 1 if threads is None else threads
    _validate(x, low, high, mask, options)
    if options.get("quantiles") or options.get("mode", "classic") == "stages":
        raise NotImplementedError("quantiles and mode='stages' are not available on Dask arrays yet")
    default_low, default_high = _default_thresholds(x.dtype)
    low_value = default_low if low is None else float(low)
    high_value = default_high if high is None else float(high)
    halo = _reach(options["blur"], options["sigma"], options["aperture"], options["border"])
    original = x.chunks[:2]
    # One chunk along the channels; and no empty chunks, which would part touching chunks.
    chunks = tuple(tuple(size for size in sizes if size) for sizes in original)
    x = x.rechunk(chunks + ((-1,) if x.ndim == 3 else ()))  # type: ignore[no-untyped-call]
    sources = [x]
    if mask is not None:
        plane = mask if isinstance(mask, da.Array) else da.from_array(mask, chunks=chunks)  # type: ignore[no-untyped-call]
        sources.append(plane.rechunk(chunks))

    rows, cols = _bounds(chunks[0]), _bounds(chunks[1])
    graph = _Graph(tokenize(*sources, low_value, high_value, options, halo), rows, cols)
    grid = (len(rows) - 1, len(cols) - 1)
    faces, flags, parts = [], [], []
    for i in range(grid[0]):
        for j in range(grid[1]):
            top, bottom = max(rows[i] - halo, 0), min(rows[i + 1] + halo, x.shape[0])
            left, right = max(cols[j] - halo, 0), min(cols[j + 1] + halo, x.shape[1])
            window = (slice(top, bottom), slice(left, right))
            crop = (slice(rows[i] - top, rows[i + 1] - top), slice(cols[j] - left, cols[j + 1] - left))
            blocks = [graph.window((source.name, source.ndim), window, (i, j)) for source in sources]
            classes = functools.partial(_classes, crop=crop, low=low_value, high=high_value, options=options)
            part = graph.key("classes", i, j)
            graph.tasks[part] = (classes, *blocks, None) if mask is None else (classes, *blocks)
            parts.append(part)
            faces.append((operator.getitem, part, 2))
            flags.append((operator.getitem, part, 3))
    joined = graph.key("join")
    graph.tasks[joined] = (_join, grid, faces, flags)
    name = f"kestrix-canny-{graph.token}"
    for k, part in enumerate(parts):
        i, j = divmod(k, grid[1])
        shape = (chunks[0][i], chunks[1][j])
        graph.tasks[(name, i, j)] = (
            _edges,
            (operator.getitem, part, 0),
            (operator.getitem, part, 1),
            shape,
            (operator.getitem, joined, k),
        )
    layers = HighLevelGraph.from_collections(name, graph.tasks, dependencies=sources)  # type: ignore[arg-type]
    edges = da.Array(layers, name, chunks=chunks, dtype=np.uint8)  # type: ignore[no-untyped-call]
    return edges if edges.chunks == original else edges.rechunk(original)  # type: ignore[no-untyped-call]
