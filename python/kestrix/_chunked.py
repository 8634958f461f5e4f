"""kestrix.canny on Dask arrays: the edges of an image too large for memory, chunk by chunk.

Every output pixel of the detector depends on the input within a fixed reach, except for
hysteresis, which follows an edge across any number of chunks, and for the values taken
over the whole image: the quantile thresholds, and in stages mode the largest magnitude
and input value that scale the magnitudes. Each chunk is read as a block that carries a
halo of its neighbours, which gives the chunk's pixels exactly their whole-image values.

The whole-image values come first, from summaries of the chunks reduced in a tree: the
counts of the magnitudes by the high halves of their bits, then by the low halves in the
two bins that hold the quantiles (an exact order statistic), or the largest extremes.
Then one native call gives a chunk's classes (weak, strong); its components of
weak-or-strong pixels are labelled, and only the labels on its four faces leave the task.
One small task joins the face labels of touching chunks (faces and corners, 8-connected)
and marks every joined component that holds a strong pixel; a last map over the chunks
writes 255 on the pixels of marked components.

A pass that needs a whole-image value reads the chunks again once that value is known
(``dask.graph_manipulation.bind``) rather than keep them: no task holds more than a
chunk, its halo and the summaries.
"""

from __future__ import annotations

import dataclasses
import functools
import math
import operator
import sys
import zlib
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

from kestrix import _parameters

if TYPE_CHECKING:
    import dask.array as da
    from dask.delayed import Delayed

__all__ = ["canny", "is_dask_array"]

APERTURE_REACH = {3: 1, 5: 2, 7: 3}
# Summaries that one task of a whole-image value's tree reduces.
FAN_IN = 16
# Counts of the magnitudes: one per value of a half of a float32's bits.
BINS = 65536

Summary = tuple[bytes, bytes, tuple[np.ndarray, ...], tuple[np.ndarray, ...]]
# The fastest: the bits of sparse edges shrink as much as at higher levels.
ZLIB_LEVEL = 1


def is_dask_array(value: object) -> bool:
    """Whether ``value`` is a ``dask.array.Array``, without importing Dask when nobody has."""
    module = sys.modules.get("dask.array")
    return module is not None and isinstance(value, module.Array)


@dataclasses.dataclass(frozen=True)
class _Place:
    """Where a block lies: its top-left pixel in the image, the image's extents, and the
    chunk's rows and columns in the block."""

    origin: tuple[int, int]
    image: tuple[int, int]
    rows: tuple[int, int]
    cols: tuple[int, int]

    @property
    def shape(self) -> tuple[int, int]:
        return self.rows[1] - self.rows[0], self.cols[1] - self.cols[0]


@dataclasses.dataclass(frozen=True)
class _Detector:
    """The detector's settings, and its native work on a block."""

    low: float  # thresholds; with quantiles, the quantiles
    high: float
    blur: int
    sigma: float  # < 0: blur passes instead
    border: str
    norm: str
    aperture: int
    stages: bool
    quantiles: bool
    threads: int

    @property
    def reach(self) -> int:
        """The halo that gives a chunk's pixels their whole-image classes: the smoothing's
        and the Sobel kernel's reach, and one more for suppression and the mask's 3 × 3
        erosion; in stages mode its frame and one more, so that a chunk's pixels are
        never on the border of the block's magnitudes where the image goes on."""
        if self.stages:
            return 2 * self.blur + 2
        smoothing = 2 * self.blur if self.sigma < 0 else math.floor(4 * self.sigma + 0.5)
        return smoothing + APERTURE_REACH[self.aperture] + 1

    def summary(
        self, block: np.ndarray, mask: np.ndarray | None, place: _Place, found: Any
    ) -> tuple[np.ndarray, np.ndarray, tuple[np.ndarray, ...], tuple[np.ndarray, ...]]:
        """A chunk's weak-or-strong pixels and the pixels of its components that hold a
        strong pixel (as packed bits), the labels of its components on its four faces, and
        whether each of those holds a strong pixel; given ``found``: the quantile thresholds
        (None: no magnitude, so no edges) or the extremes of stages mode."""
        from kestrix import _native

        low, high, extremes = self.low, self.high, (-1, 0.0)
        if self.quantiles:
            if found is None:
                low = high = math.inf
            else:
                low, high = found
        elif self.stages:
            extremes = found
        return _native.block_summary(
            _pixels(block), _plane(mask), place.origin, place.image, place.rows, place.cols, low, high, self.blur,
            self.sigma, self.border, self.norm, self.aperture, self.stages, extremes, self.threads,
        )

    def counts(self, block: np.ndarray, mask: np.ndarray | None, place: _Place, bins: Sequence[int]) -> np.ndarray:
        """The counts of the magnitudes that the quantiles are taken of (see block_counts)."""
        from kestrix import _native

        counts = _native.block_counts(
            _pixels(block), _plane(mask), place.origin, place.image, place.rows, place.cols, self.blur, self.sigma,
            self.border, self.norm, self.aperture, list(bins),
        )
        return counts.astype(np.uint64)

    def extremes(self, block: np.ndarray, place: _Place) -> tuple[int, float]:
        from kestrix import _native

        return _native.block_extremes(_pixels(block), place.origin, place.image, place.rows, place.cols, self.blur)


def _pixels(block: np.ndarray) -> np.ndarray:
    """The block's values as the in-memory detector reads them."""
    from kestrix._canny import _pixels as pixels

    return pixels(block)


def _plane(mask: np.ndarray | None) -> np.ndarray | None:
    return None if mask is None else np.ascontiguousarray(mask, dtype=bool)


def _detector(x: da.Array, low: object, high: object, options: dict[str, Any]) -> _Detector:
    """The settings of a call whose options the in-memory detector has accepted."""
    blur, sigma = options["blur"], options["sigma"]
    stages, quantiles = options["mode"] == "stages", bool(options["quantiles"])
    if stages or quantiles:
        low_value, high_value = float(cast(float, low)), float(cast(float, high))
    else:
        top = float(np.iinfo(x.dtype).max) if x.dtype.kind in "iu" else 1.0
        low_value = 0.1 * top if low is None else float(cast(float, low))
        high_value = 0.2 * top if high is None else float(cast(float, high))
    return _Detector(
        low=low_value,
        high=high_value,
        blur=1 if blur is None and sigma is None else int(blur or 0),
        sigma=-1.0 if sigma is None else float(sigma),
        border="nearest" if options["border"] is None else str(options["border"]),
        norm=str(options["norm"]),
        aperture=int(options["aperture"]),
        stages=stages,
        quantiles=quantiles,
        threads=1 if options["threads"] is None else int(options["threads"]),
    )


def _summary(detector: _Detector, place: _Place, block: np.ndarray, mask: np.ndarray | None, found: Any) -> Summary:
    """The chunk's summary, its bits compressed as they wait in memory for the join of all
    chunks: edges are sparse, and most weak pixels are known to be edges already, so the
    known ones are kept as those weak pixels that are not."""
    weak, known, faces, flags = detector.summary(block, mask, place, found)
    return zlib.compress(weak, ZLIB_LEVEL), zlib.compress(weak ^ known, ZLIB_LEVEL), faces, flags


def _high_counts(detector: _Detector, place: _Place, block: np.ndarray, mask: np.ndarray | None, _: None) -> np.ndarray:
    return detector.counts(block, mask, place, ())


def _low_counts(
    detector: _Detector, place: _Place, block: np.ndarray, mask: np.ndarray | None, ranks: tuple[list[int], list[int]] | None
) -> np.ndarray:
    return np.zeros(0, dtype=np.uint64) if ranks is None else detector.counts(block, mask, place, ranks[0])


def _extremes(detector: _Detector, place: _Place, block: np.ndarray, mask: None, _: None) -> tuple[int, float]:
    return detector.extremes(block, place)


def _total(parts: list[np.ndarray]) -> np.ndarray:
    return functools.reduce(operator.add, parts)


def _largest(parts: list[tuple[int, float]]) -> tuple[int, float]:
    return max(bits for bits, _ in parts), max(value for _, value in parts)


def _rank_in(counts: np.ndarray, rank: int) -> tuple[int, int]:
    """The bin of the value of ``rank`` among the counted ones, and its rank in the bin."""
    before = np.cumsum(counts, dtype=np.uint64)
    index = int(np.searchsorted(before, rank, side="right"))
    return index, rank - (int(before[index - 1]) if index else 0)


def _ranks(quantiles: tuple[float, float], counts: np.ndarray) -> tuple[list[int], list[int]] | None:
    """The high halves of the bits of the order statistics of ranks floor(q (N - 1)), and
    their ranks among the values of those halves; None when there is no magnitude."""
    population = int(counts.sum())
    if population == 0:
        return None
    found = [_rank_in(counts, math.floor(q * float(population - 1))) for q in quantiles]
    return [bin for bin, _ in found], [rank for _, rank in found]


def _thresholds(ranks: tuple[list[int], list[int]] | None, counts: np.ndarray) -> tuple[float, float] | None:
    """The quantile thresholds: the float32 magnitudes whose bits are found (exactly, as
    floats, so that the detector compares with the same float32)."""
    if ranks is None:
        return None
    bins, within = ranks
    values = []
    for t, (high_half, rank) in enumerate(zip(bins, within)):
        low_half, _ = _rank_in(counts[t * BINS : (t + 1) * BINS], rank)
        values.append(float(np.uint32(high_half << 16 | low_half).view(np.float32)))
    return values[0], values[1]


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


def _edges(weak: bytes, unknown: bytes, shape: tuple[int, int], joined: np.ndarray) -> npt.NDArray[np.uint8]:
    """The chunk's edges: its components that hold a strong pixel, and those joined to one
    in other chunks."""
    from kestrix import _native

    weak_bits, unknown_bits = (np.frombuffer(zlib.decompress(bits), dtype=np.uint8) for bits in (weak, unknown))
    return _native.chunk_edges(weak_bits, weak_bits ^ unknown_bits, shape[0], shape[1], joined.tolist())


def _sample_side(options: dict[str, Any]) -> int:
    """A side large enough for the detector's minimum size, for a sample of the image."""
    blur, sigma, aperture = options["blur"], options["sigma"], options["aperture"]
    smoothing = math.floor(4 * sigma + 0.5) if sigma is not None else 2 * (1 if blur is None else blur)
    return max(2 * (smoothing + APERTURE_REACH[aperture]) + 1, 1)


def _validate(x: da.Array, low: object, high: object, mask: object, options: dict[str, Any]) -> None:
    """Runs the in-memory detector's own checks, so that bad options raise here, before any
    chunk is read, with the in-memory call's messages."""
    from kestrix._canny import canny as detect

    if x.ndim not in (2, 3):
        raise ValueError(f"image must be a 2-D (gray) or 3-D (colour) Dask array, got shape {x.shape}")
    if any(math.isnan(size) for sizes in x.chunks for size in sizes):
        raise ValueError(f"image has unknown chunk sizes {x.chunks}: call compute_chunk_sizes() first")
    if mask is not None and np.shape(cast(npt.ArrayLike, mask)) != x.shape[:2]:
        raise ValueError(f"mask must have the image's shape {x.shape[:2]}, got {np.shape(cast(npt.ArrayLike, mask))}")
    try:
        side = _sample_side(options)
    except (TypeError, ValueError, KeyError, OverflowError):
        side = 1  # the checks below name what is wrong
    shape = (min(x.shape[0], side), min(x.shape[1], side), *x.shape[2:])
    # A sample of the mask of its own dtype, or the object itself when it is no array, so
    # that the in-memory call names its type.
    dtype = getattr(mask, "dtype", None)
    sample = mask if dtype is None else np.zeros(shape[:2], dtype=dtype)
    try:
        detect(np.zeros(shape, dtype=x.dtype), cast(float, low), cast(float, high), mask=cast(Any, sample), **options)
    except ValueError as error:
        # The sample is cut to the least size the detector takes, so it is too small only
        # when the image is: then the message gives the image's own size.
        detection = _parameters.detection(cast(float, low), cast(float, high), masked=mask is not None, **options)
        if str(error) == str(_size_error(detection, shape[:2])):
            raise _size_error(detection, x.shape[:2]) or error from None
        raise


def _size_error(detection: _parameters.Detection, shape: tuple[int, ...]) -> ValueError | None:
    """The error the detector raises for an image of this shape that is too small, if any."""
    try:
        detection.check_size(*shape)
    except ValueError as error:
        return error
    return None


def _bounds(chunks: Sequence[int]) -> list[int]:
    return [0, *np.cumsum(chunks).tolist()]


def _assemble(pieces: list[list[np.ndarray]]) -> np.ndarray:
    return np.concatenate([np.concatenate(row, axis=1) for row in pieces], axis=0)


def _pieces(bounds: list[int], span: slice) -> list[tuple[int, slice]]:
    """The chunks along one axis that ``span`` covers, each with the slice of it covered."""
    first = int(np.searchsorted(bounds, span.start, side="right")) - 1
    last = int(np.searchsorted(bounds, span.stop - 1, side="right")) - 1
    return [(a, slice(max(span.start, bounds[a]) - bounds[a], min(span.stop, bounds[a + 1]) - bounds[a])) for a in range(first, last + 1)]


class _Graph:
    """The tasks of one pass over the chunks: their keys carry a token of everything they
    depend on and the pass's name."""

    def __init__(self, token: str, step: str, rows: list[int], cols: list[int]) -> None:
        self.token, self.step, self.rows, self.cols = token, step, rows, cols
        self.tasks: dict[object, object] = {}

    @property
    def name(self) -> str:
        return f"kestrix-{self.step}-{self.token}"

    def key(self, part: str, *index: int) -> tuple[object, ...]:
        return (f"kestrix-{self.step}-{part}-{self.token}", *index)

    def window(self, source: da.Array, window: tuple[slice, slice], chunk: tuple[int, int]) -> object:
        """A task for the ``window`` of ``source``: the pieces of its chunks that the window
        covers, each cut out on its own so that only those pieces move between workers."""
        rows, cols = self.rows, self.cols
        pieces = []
        for a, r in _pieces(rows, window[0]):
            line = []
            for b, c in _pieces(cols, window[1]):
                key: object = (source.name, a, b) + (0,) * (source.ndim - 2)
                if (r.stop - r.start, c.stop - c.start) != (rows[a + 1] - rows[a], cols[b + 1] - cols[b]):
                    part = self.key(f"{source.name}-part", *chunk, a, b)
                    self.tasks[part] = (operator.getitem, key, (r, c))
                    key = part
                line.append(key)
            pieces.append(line)
        if len(pieces) == len(pieces[0]) == 1:
            return pieces[0][0]
        block = self.key(f"{source.name}-window", *chunk)
        self.tasks[block] = (_assemble, pieces)
        return block

    def per_chunk(self, work: Callable[..., object], sources: list[da.Array], reach: int, found: object) -> list[object]:
        """A task for each chunk, row after row: work(place, block, mask block or None, the
        value of ``found``) on the chunk with a halo of ``reach``."""
        rows, cols = self.rows, self.cols
        image = (rows[-1], cols[-1])
        keys: list[object] = []
        for i in range(len(rows) - 1):
            for j in range(len(cols) - 1):
                top, bottom = max(rows[i] - reach, 0), min(rows[i + 1] + reach, image[0])
                left, right = max(cols[j] - reach, 0), min(cols[j + 1] + reach, image[1])
                window = (slice(top, bottom), slice(left, right))
                place = _Place((top, left), image, (rows[i] - top, rows[i + 1] - top), (cols[j] - left, cols[j + 1] - left))
                blocks = [self.window(source, window, (i, j)) for source in sources]
                key = self.key("chunk", i, j)
                self.tasks[key] = (work, place, *blocks, *([None] if len(blocks) == 1 else []), found)
                keys.append(key)
        return keys

    def reduce(self, keys: list[object], combine: Callable[[list[Any]], object], finish: Callable[..., object], *extra: object) -> str:
        """A tree of tasks that combine the chunks' summaries FAN_IN at a time, and a last
        one, named as the pass, that makes the value: finish(*extra, combined)."""
        level = 0
        while len(keys) > 1:
            groups = [keys[n : n + FAN_IN] for n in range(0, len(keys), FAN_IN)]
            keys = []
            for n, group in enumerate(groups):
                key = self.key("reduce", level, n)
                self.tasks[key] = (combine, group)
                keys.append(key)
            level += 1
        self.tasks[self.name] = (finish, *extra, keys[0])
        return self.name


def _whole_image(
    graph: _Graph,
    sources: list[da.Array],
    reach: int,
    summary: Callable[..., object],
    combine: Callable[[list[Any]], object],
    finish: Callable[..., object],
    *extra: object,
    after: Delayed | None = None,
) -> Delayed:
    """A value of the whole image made in a pass over the chunks."""
    from dask.delayed import Delayed
    from dask.highlevelgraph import HighLevelGraph

    keys = graph.per_chunk(summary, sources, reach, None if after is None else after.key)
    name = graph.reduce(keys, combine, finish, *extra)
    dependencies = [*sources, *([] if after is None else [after])]
    layer = HighLevelGraph.from_collections(name, graph.tasks, dependencies=dependencies)  # type: ignore[arg-type]
    value: Delayed = Delayed(name, layer)  # type: ignore[no-untyped-call]
    return value


def _after(sources: list[da.Array], value: Delayed, seed: str) -> list[da.Array]:
    """The sources read again, once ``value`` is known."""
    from dask.graph_manipulation import bind

    bound: list[da.Array] = bind(sources, value, seed=seed)
    return bound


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
    from dask.base import annotate, tokenize
    from dask.delayed import Delayed
    from dask.highlevelgraph import HighLevelGraph

    options = {"blur": None, "sigma": None, "border": None, "norm": "L2", "aperture": 3, "quantiles": False, "mode": "classic", **options}
    options["threads"] = 1 if threads is None else threads
    _validate(x, low, high, mask, options)
    detector = _detector(x, low, high, options)
    original = x.chunks[:2]
    # One chunk along the channels; and no empty chunks, which would part touching chunks.
    chunks = tuple(tuple(size for size in sizes if size) for sizes in original)
    x = x.rechunk(chunks + ((-1,) if x.ndim == 3 else ()))  # type: ignore[no-untyped-call]
    sources = [x]
    if mask is not None:
        plane = mask if isinstance(mask, da.Array) else da.from_array(mask, chunks=chunks)  # type: ignore[no-untyped-call]
        sources.append(plane.rechunk(chunks))

    rows, cols = _bounds(chunks[0]), _bounds(chunks[1])
    token = tokenize(*sources, detector)
    reach = detector.reach
    found: Delayed | None = None
    if detector.stages:
        found = _whole_image(_Graph(token, "extremes", rows, cols), sources, reach, functools.partial(_extremes, detector), _largest, tuple)
    elif detector.quantiles:
        quantiles = (detector.low, detector.high)
        ranks = _whole_image(_Graph(token, "high-counts", rows, cols), sources, reach, functools.partial(_high_counts, detector), _total, _ranks, quantiles)
        sources = _after(sources, ranks, f"{token}-low-counts")
        found = _whole_image(
            _Graph(token, "low-counts", rows, cols), sources, reach, functools.partial(_low_counts, detector), _total, _thresholds, ranks.key, after=ranks
        )
    if found is not None:
        sources = _after(sources, found, f"{token}-classes")

    graph = _Graph(token, "classes", rows, cols)
    parts = graph.per_chunk(functools.partial(_summary, detector), sources, reach, None if found is None else found.key)
    grid = (len(rows) - 1, len(cols) - 1)
    joined = graph.key("join")
    graph.tasks[joined] = (_join, grid, [(operator.getitem, part, 2) for part in parts], [(operator.getitem, part, 3) for part in parts])
    dependencies = [*sources, *([] if found is None else [found])]
    # A distributed scheduler then runs a chunk's work as soon as it can rather than read
    # more chunks ahead of it, which would wait in memory; the edges, though, go no sooner
    # than the tasks that write them, so that they do not wait either.
    with annotate(priority=1):
        summaries = HighLevelGraph.from_collections(graph.name, graph.tasks, dependencies=dependencies)  # type: ignore[arg-type]
    name = f"kestrix-canny-{token}"
    tasks: dict[object, object] = {}
    for k, part in enumerate(parts):
        i, j = divmod(k, grid[1])
        shape = (chunks[0][i], chunks[1][j])
        tasks[(name, i, j)] = (
            _edges,
            (operator.getitem, part, 0),
            (operator.getitem, part, 1),
            shape,
            (operator.getitem, joined, k),
        )
    joined_value = Delayed(joined, summaries, layer=graph.name)  # type: ignore[no-untyped-call]
    layers = HighLevelGraph.from_collections(name, tasks, dependencies=[joined_value])  # type: ignore[arg-type, list-item]
    edges = da.Array(layers, name, chunks=chunks, dtype=np.uint8)  # type: ignore[no-untyped-call]
    return edges if edges.chunks == original else edges.rechunk(original)  # type: ignore[no-untyped-call]
