"""The one timing rule of the benchmark, shared by both of its processes."""

import statistics
import time


def median_seconds(call, budget=1.0, least=5, most=200):
    """Median wall time of `call`, repeated until `budget` seconds or `most` runs."""
    call()  # warm caches and allocators
    times = []
    spent = 0.0
    while len(times) < least or (spent < budget and len(times) < most):
        start = time.perf_counter()
        call()
        elapsed = time.perf_counter() - start
        times.append(elapsed)
        spent += elapsed
    return statistics.median(times)


def median_ratio(call, reference, budget=2.0, least=10, most=200):
    """Median, over pairs of runs back to back, of `call`'s time over `reference`'s: a
    slow spell of the host falls on both runs of a pair, where timed in blocks of their
    own it can fall on one side only. The pairs take turns at which goes first."""
    call()  # warm caches and allocators
    reference()
    ratios = []
    spent = 0.0
    while len(ratios) < least or (spent < budget and len(ratios) < most):
        first, second = (reference, call) if len(ratios) % 2 == 0 else (call, reference)
        start = time.perf_counter()
        first()
        middle = time.perf_counter()
        second()
        end = time.perf_counter()
        ours, theirs = (end - middle, middle - start) if first is reference else (middle - start, end - middle)
        ratios.append(ours / theirs)
        spent += end - start
    return statistics.median(ratios)
