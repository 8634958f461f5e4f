"""Preloaded into test workers (``dask worker --preload``): the worker process dies at once,
as when its nanny kills it over its memory limit, on reaching an image whose name holds
MARK. Only the workers' copy of the package is touched."""

from __future__ import annotations

import os
import signal

from kestrix import batch
from kestrix._discover import Job

MARK = "kills-its-worker"

_edge_map = batch.edge_map


def _edge_map_or_die(job: Job, settings: batch.Settings) -> str | None:
    if MARK in os.path.basename(job.source):
        os.kill(os.getpid(), signal.SIGKILL)
    return _edge_map(job, settings)


def dask_setup(worker: object) -> None:
    batch.edge_map = _edge_map_or_die
