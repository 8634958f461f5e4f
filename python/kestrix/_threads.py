"""How many threads the detector uses by default."""

from __future__ import annotations

import functools
import os

from kestrix import _checks

ENVIRONMENT_VARIABLE = "KESTRIX_NUM_THREADS"


@functools.cache
def _cgroup_cpu_limit() -> int | None:
    """The CPUs a cgroup v2 CPU quota allows this process, rounded up, or None.

    Read once: the file costs more than a small image's edges, and a quota is set when
    a container starts.
    """
    try:
        with open("/sys/fs/cgroup/cpu.max") as limit:  # not pathlib, which costs start-up time
            quota, period = limit.read().split()[:2]
    except (OSError, ValueError):
        return None
    if quota == "max":
        return None
    return max(1, -(-int(quota) // int(period)))


def available_cpus() -> int:
    """The CPUs this process may run on: its affinity mask, within a cgroup CPU limit."""
    cpus = len(os.sched_getaffinity(0))
    limit = _cgroup_cpu_limit()
    return min(cpus, limit) if limit is not None else cpus


def from_environment() -> int | None:
    """The count $KESTRIX_NUM_THREADS sets, or None when it is unset or blank.

    Raises
    ------
    ValueError
        If it is set to anything but a positive integer.
    """
    setting = os.environ.get(ENVIRONMENT_VARIABLE)
    return None if setting is None else _count(setting)


@functools.lru_cache(maxsize=8)
def _count(setting: str) -> int | None:
    """The count a value of $KESTRIX_NUM_THREADS sets; kept per value, as every call reads it."""
    if setting.strip() == "":
        return None
    try:
        count = int(setting)
    except ValueError:
        count = 0
    if count < 1:
        raise ValueError(f"{ENVIRONMENT_VARIABLE} must be a positive integer, got {setting!r}")
    return count


def resolve(threads: int | None) -> int:
    """The threads a call uses: ``threads``, else $KESTRIX_NUM_THREADS, else every CPU.

    Any positive int is accepted and capped at the CPUs the process may use: more threads
    would only take turns on them. A bad $KESTRIX_NUM_THREADS is refused even when
    ``threads`` is given, so that a setting is never wrong in one call and ignored in
    another.
    """
    requested = None if threads is None else _checks.integer(threads, "threads", 1)
    setting = from_environment()
    cpus = available_cpus()
    if requested is None:
        requested = cpus if setting is None else setting
    return min(requested, cpus)
