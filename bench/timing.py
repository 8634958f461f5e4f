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
