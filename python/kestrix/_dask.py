"""The folder job on a Dask cluster: files sent out in small batches, every input settled.

The files of a task whose workers died (Dask's ``KilledWorker``) are sent again one at a
time, alone on the cluster, so that only a file that takes its worker down fails. A
cluster left without any worker is waited for a bounded time, the Dask setting
``kestrix.no-workers-timeout``, after which every file not yet done fails.
"""

from __future__ import annotations

import itertools
import math
import time
from collections import deque
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any

from kestrix._discover import Job, UsageError
from kestrix.batch import Progress, Settings, edge_maps, tell

if TYPE_CHECKING:
    from distributed import Client, Future, as_completed

TIMEOUT_SETTING = "kestrix.no-workers-timeout"
DEFAULT_TIMEOUT = "60s"
LOST = "worker lost while processing this file (memory?)"

# Files per task: enough that a task costs tens of milliseconds even for small images,
# few enough that every worker thread gets several tasks to balance the load.
_MOST_PER_TASK = 16
_TASKS_PER_THREAD = 4

# Results are collected this often; the workers never wait for them, as every task is
# handed to the scheduler up front.
_POLL_SECONDS = 0.02
# Asking the scheduler for its workers costs a round trip: only while nothing arrives.
_COUNT_SECONDS = 1.0


def no_workers_timeout() -> float | None:
    """Seconds a run waits on a cluster without workers; None to wait as long as it takes.

    Read from Dask's configuration (``dask.config.set``, a YAML file, or the environment
    variable ``DASK_KESTRIX__NO_WORKERS_TIMEOUT``); 60 s when not set.

    Raises
    ------
    UsageError
        When the setting is neither None nor a time of at least 0 (0 gives up as soon as
        no worker is seen).

    Examples
    --------
    >>> import dask.config
    >>> no_workers_timeout()
    60.0
    >>> with dask.config.set({"kestrix.no-workers-timeout": "2 minutes"}):
    ...     no_workers_timeout()
    120.0
    >>> with dask.config.set({"kestrix.no-workers-timeout": None}):
    ...     print(no_workers_timeout())
    None
    """
    import dask.config
    from dask.utils import parse_timedelta

    value = dask.config.get(TIMEOUT_SETTING, DEFAULT_TIMEOUT)
    if value is None:
        return None
    try:
        seconds = None if isinstance(value, bool) else parse_timedelta(value, default="s")
    except Exception:  # Dask's parser trips in several ways over what is not a time
        seconds = None
    if not isinstance(seconds, (int, float)) or not 0 <= seconds < math.inf:
        raise UsageError(f"the Dask setting {TIMEOUT_SETTING} must be a time such as 60s or 2.5, or None, not {value!r}")
    return float(seconds)


class _Watch:
    """Whether the cluster has been without workers for longer than it may be."""

    def __init__(self, client: Client, timeout: float | None) -> None:
        self.client = client
        self.timeout = timeout
        self.counted = -math.inf
        self.alone_since: float | None = None

    @property
    def reason(self) -> str:
        return f"no Dask worker for {self.timeout:g} s"

    def _any_worker(self) -> bool:
        # A scheduler just lost has no worker for us; its loss cancels the tasks anyway.
        if self.client.status != "running":
            return False
        try:
            return bool(self.client.nthreads())  # type: ignore[no-untyped-call]
        except OSError:
            return False

    def expired(self) -> bool:
        if self.timeout is None:
            return False
        now = time.monotonic()
        if now - self.counted >= _COUNT_SECONDS:
            self.counted = now
            if self._any_worker():
                self.alone_since = None
            elif self.alone_since is None:
                self.alone_since = now
        return self.alone_since is not None and now - self.alone_since >= self.timeout


def _settled(finished: as_completed, watch: _Watch) -> Iterator[tuple[Future[Any], Any]]:
    """(future, result) pairs as they finish, until all have or the watch runs out."""
    while not finished.is_empty():  # type: ignore[no-untyped-call]
        ready = finished.next_batch(block=False)  # type: ignore[no-untyped-call]
        if ready:
            yield from ready
        elif watch.expired():
            return
        else:
            time.sleep(_POLL_SECONDS)


def _error(future: Future[Any], result: Any) -> BaseException | None:
    """What stopped `future`, if anything: its task's error, or a cancellation (when the
    client loses the scheduler, even a finished task's result is cancelled)."""
    if future.status == "error":
        error: BaseException = future.exception()  # type: ignore[no-untyped-call]
        return error
    return result if isinstance(result, BaseException) else None


def run_cluster(jobs: Sequence[Job], settings: Settings, client: Client, progress: Progress, timeout: float | None) -> None:
    """Carry out `jobs` on the cluster, telling `progress` about each exactly once."""
    from distributed import KilledWorker, as_completed

    if not jobs:
        return
    threads = max(1, sum(client.nthreads().values()))  # type: ignore[no-untyped-call]
    size = max(1, min(_MOST_PER_TASK, len(jobs) // (threads * _TASKS_PER_THREAD)))
    # Each future is let go, result and all, as soon as its files are told.
    pending: dict[Future[Any], Sequence[Job]] = {}
    finished = as_completed(loop=client.loop, with_results=True, raise_errors=False)  # type: ignore[no-untyped-call]
    # Files of tasks whose workers died, sent again one at a time once nothing else runs:
    # a worker dies with all the tasks it holds, so only a file alone on the cluster is
    # surely the one that took it down.
    suspects: deque[Job] = deque()
    alone: Future[Any] | None = None

    def send(batches: list[Sequence[Job]]) -> list[Future[Any]]:
        futures: list[Future[Any]] = client.map(edge_maps, batches, settings=settings, pure=False)
        pending.update(zip(futures, batches))
        finished.update(futures)  # type: ignore[no-untyped-call]
        return futures

    send([jobs[start : start + size] for start in range(0, len(jobs), size)])
    watch = _Watch(client, timeout)
    for future, result in _settled(finished, watch):
        batch = pending.pop(future)
        error = _error(future, result)
        if isinstance(error, KilledWorker) and future is not alone:
            suspects.extend(batch)
        elif error is None:
            for job, reason in zip(batch, result, strict=True):
                tell(progress, job, reason)
        else:
            reason = LOST if isinstance(error, KilledWorker) else f"the cluster could not run it: {type(error).__name__}: {error}"
            for job in batch:
                progress.failed(job.source, reason)
        if suspects and not pending:
            (alone,) = send([[suspects.popleft()]])
    if pending and client.status == "running":  # the watch ran out: nothing may be written late
        client.cancel(list(pending))  # type: ignore[no-untyped-call]
    for job in [*itertools.chain.from_iterable(pending.values()), *suspects]:
        progress.failed(job.source, watch.reason)
