"""Edge maps of many image files at once: on local threads, or on a Dask cluster.

>>> from kestrix.batch import detect_files
>>> summary = detect_files(["photos/"], "edges/", low=50, high=100)  # doctest: +SKIP
>>> len(summary.written), summary.failed  # doctest: +SKIP
(120, [])

Every output is written whole or not at all, and an existing output is skipped unless
`overwrite` is set, so running the same call again after an interruption does only what
is left.
"""

from __future__ import annotations

import os
import time
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Protocol

from kestrix import _threads
from kestrix._discover import IMAGE_EXTENSIONS, Job, PathArg, Plan, UsageError, plan, shown
from kestrix._file_edges import edges_png
from kestrix._settings import DEFAULT_MAX_PIXELS, MODES, Border, Mode, Norm, Settings, check, settings_for
from kestrix._whole import write_whole

if TYPE_CHECKING:
    from concurrent.futures import Future

    from distributed import Client

__all__ = ["IMAGE_EXTENSIONS", "MODES", "Settings", "Summary", "UsageError", "detect_files"]


class Progress(Protocol):
    """What a run tells as it goes, once per input."""

    def written(self, job: Job) -> None: ...

    def skipped(self, job: Job) -> None: ...

    def failed(self, source: str, reason: str) -> None: ...


@dataclass
class Summary:
    """The outcome of :func:`detect_files`.

    Attributes
    ----------
    written, skipped : list of str
        Output paths written by this run, and those left as they were because they existed.
    failed : list of (str, str)
        Input paths that gave no output, each with the reason.
    seconds : float
        Wall time of the whole run.
    """

    written: list[str] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    failed: list[tuple[str, str]] = field(default_factory=list)
    seconds: float = 0.0

    def __repr__(self) -> str:
        return f"<Summary {summary_line(len(self.written), len(self.skipped), len(self.failed), self.seconds)}>"


class _Collect:
    def __init__(self, summary: Summary) -> None:
        self.summary = summary

    def written(self, job: Job) -> None:
        self.summary.written.append(job.target)

    def skipped(self, job: Job) -> None:
        self.summary.skipped.append(job.target)

    def failed(self, source: str, reason: str) -> None:
        self.summary.failed.append((source, reason))


def summary_line(written: int, skipped: int, failed: int, seconds: float) -> str:
    """The one line that ends a run: counts, wall time, and images written per second of
    the whole run (skipped and failed inputs, and the search for inputs, take time too)."""
    rate = written / seconds if seconds > 0 else 0.0
    return f"written {written}, skipped {skipped}, failed {failed} in {seconds:.2f} s ({rate:.1f} written per second)"


def make_folder(out: PathArg) -> None:
    """Create the output folder (and its parents) if needed.

    Raises
    ------
    UsageError
        When it cannot be made.
    """
    path = os.fsdecode(out)
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise UsageError(f"cannot create the output folder {shown(path)}: {error.strerror}") from None


def edge_map(job: Job, settings: Settings) -> str | None:
    """Read, detect and write one file; None when written, else the reason it failed."""
    try:
        data = edges_png(job.source, settings)
    except Exception as error:  # a bad file is reported, whatever it trips over
        return str(error) or type(error).__name__
    folder = os.path.dirname(job.target)
    try:
        if not os.path.isdir(folder):
            try:
                os.makedirs(folder, exist_ok=True)
            except FileExistsError:
                pass  # a file in the way: the write names the problem
        write_whole(job.target, data)
    except OSError as error:
        return f"cannot write {shown(job.target)}: {error.strerror or error}"
    return None


def edge_maps(jobs: Sequence[Job], settings: Settings) -> list[str | None]:
    """:func:`edge_map` of each job in turn: one Dask task."""
    return [edge_map(job, settings) for job in jobs]


def _to_do(jobs: Iterable[Job], overwrite: bool, progress: Progress) -> Iterator[Job]:
    for job in jobs:
        if not overwrite and os.path.isfile(job.target):
            progress.skipped(job)
        else:
            yield job


def tell(progress: Progress, job: Job, reason: str | None) -> None:
    """Tell `progress` that `job` was written (`reason` None) or why it failed."""
    if reason is None:
        progress.written(job)
    else:
        progress.failed(job.source, reason)


def _run_threads(jobs: Iterator[Job], settings: Settings, workers: int, progress: Progress) -> None:
    from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait  # not for one file at a time

    # Only a few files are in flight at a time, so memory stays flat however many there are.
    in_flight: dict[Future[str | None], Job] = {}

    def settle(done: Iterable[Future[str | None]]) -> None:
        for future in done:
            tell(progress, in_flight.pop(future), future.result())

    with ThreadPoolExecutor(workers, thread_name_prefix="kestrix-edges") as pool:
        try:
            for job in jobs:
                if len(in_flight) >= 2 * workers:
                    settle(wait(in_flight, return_when=FIRST_COMPLETED).done)
                in_flight[pool.submit(edge_map, job, settings)] = job
            while in_flight:
                settle(wait(in_flight, return_when=FIRST_COMPLETED).done)
        except BaseException:
            pool.shutdown(cancel_futures=True)
            raise


def run(
    planned: Plan,
    settings: Settings,
    progress: Progress,
    *,
    out: PathArg,
    jobs: int,
    overwrite: bool,
    client: Client | None,
) -> None:
    """Carry out a plan, writing under the folder `out` (made if needed), telling
    `progress` about every input as it is settled.

    Raises
    ------
    UsageError
        Before anything is told or made: a Dask setting that is not valid, or an `out`
        that cannot be created.
    """
    from kestrix import _dask  # not at the top: it builds on this module

    timeout = None if client is None else _dask.no_workers_timeout()
    make_folder(out)
    for folder, reason in planned.unreadable:
        progress.failed(folder, reason)
    to_do = _to_do(planned.jobs, overwrite, progress)
    if client is None and (jobs == 1 or len(planned.jobs) == 1):
        for job in to_do:
            tell(progress, job, edge_map(job, settings))
    elif client is None:
        _run_threads(to_do, settings, jobs, progress)
    else:
        _dask.run_cluster(list(to_do), settings, client, progress, timeout)


def detect_files(
    inputs: PathArg | Iterable[PathArg],
    out: PathArg,
    *,
    low: float | None = None,
    high: float | None = None,
    blur: int | None = None,
    sigma: float | None = None,
    border: Border | None = None,
    norm: Norm | None = None,
    aperture: int | None = None,
    quantiles: bool = False,
    color: bool = False,
    mode: Mode = "classic",
    max_pixels: int = DEFAULT_MAX_PIXELS,
    jobs: int | None = None,
    overwrite: bool = False,
    keep_extension: bool = False,
    client: Client | None = None,
) -> Summary:
    """Write the :func:`kestrix.canny` edge map of every input image as a PNG under `out`.

    Parameters
    ----------
    inputs : path or iterable of paths (str, bytes or os.PathLike)
        Image files, and folders searched recursively for files with an image extension
        (.png .jpg .jpeg .tif .tiff .bmp .webp .pgm .ppm, any case). Links to folders are
        followed, each real folder searched once; nothing under `out` is taken.
    out : path
        The output folder, created if needed. File input ``x/y.jpg`` gives ``out/y.png``;
        folder input ``F`` with the file ``F/a/b.jpg`` gives ``out/a/b.png``.
    low, high, blur, sigma, border, norm, aperture, quantiles
        As for :func:`kestrix.canny`; None leaves its default.
    color : bool
        Read the images in colour (``kestrix.imread(path, color=True)``) rather than as
        gray levels; classic mode only.
    mode : {"classic", "stages"}
        As for :func:`kestrix.canny`; ``mode="stages"`` takes only the thresholds and
        `blur`.
    max_pixels : int
        The most pixels (width × height) a file may have: a larger one fails, refused
        from its header before it is decoded, so that it cannot exhaust memory (read such
        an image as a Dask array instead). The default, 2**30, is OpenCV's own limit on
        what it decodes, which a larger value does not lift.
    jobs : int, optional
        Images processed at once on local threads (default: the CPUs this process may use).
        With more than one, each detection runs on one thread (unless there is one file).
    overwrite : bool
        Replace existing outputs; by default they are skipped.
    keep_extension : bool
        Name outputs after the whole input name, ``a.jpg`` giving ``a.jpg.png``, so that
        ``a.jpg`` and ``a.png`` side by side give two outputs.
    client : distributed.Client, optional
        Run on this Dask cluster instead: the workers read and write the paths themselves
        (a file system shared with this process), one task per file or small batch of
        files, and tasks of lost workers are run again. A file that takes its workers
        down, even when alone on the cluster, fails with the reason "worker lost while
        processing this file (memory?)"; once the cluster has had no worker for the Dask setting
        ``kestrix.no-workers-timeout`` (default 60 s), every file not yet done fails.

    Returns
    -------
    Summary
        ``written`` and ``skipped`` output paths, ``failed`` (input path, reason) pairs,
        and ``seconds``. A file that cannot be read, decoded or written is listed in
        ``failed`` and the others go on. Output paths are ``str``; names that are not
        UTF-8 keep their bytes as surrogate escapes (see :func:`os.fsdecode`).

    Raises
    ------
    UsageError (a ValueError)
        Before anything is written: bad parameters (or $KESTRIX_NUM_THREADS), an input
        that does not exist, no image found, two inputs that would write the same output,
        outputs that would replace an input or lie in a folder searched for inputs (all
        listed), `out` that cannot be created, or a ``kestrix.no-workers-timeout`` that is
        not a time.
    """
    start = time.perf_counter()
    settings = Settings(
        low=low,
        high=high,
        blur=blur,
        sigma=sigma,
        border=border,
        norm=norm,
        aperture=aperture,
        quantiles=quantiles,
        color=color,
        mode=mode,
        max_pixels=max_pixels,
    )
    check(settings, jobs)
    given = [inputs] if isinstance(inputs, (str, bytes, os.PathLike)) else list(inputs)
    planned = plan(given, out, keep_extension=keep_extension)
    settings = settings_for(settings, jobs, client, len(planned.jobs))
    summary = Summary()
    run(
        planned,
        settings,
        _Collect(summary),
        out=out,
        jobs=jobs or _threads.available_cpus(),
        overwrite=overwrite,
        client=client,
    )
    summary.seconds = time.perf_counter() - start
    return summary
