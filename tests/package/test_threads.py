"""Thread counts: any positive int, never more threads than CPUs, and the environment's setting."""

import os
import subprocess
import sys

import numpy as np
import pytest

import kestrix
from kestrix import _threads

MODES = ("classic", "stages")


def levels(rng, rows, cols):
    return rng.integers(0, 256, size=(rows, cols), dtype=np.uint8)


@pytest.mark.parametrize("mode", MODES)
def test_any_positive_thread_count_gives_the_edges_of_one_thread(rng, mode):
    image = levels(rng, 600, 90)
    expected = kestrix.canny(image, 20, 50, mode=mode, threads=1)
    assert expected.any()
    for threads in (100_000, 10**9, 2**31 - 1, 2**31, 2**63, 10**30):
        np.testing.assert_array_equal(kestrix.canny(image, 20, 50, mode=mode, threads=threads), expected)


@pytest.mark.parametrize("setting", ["1", "5", "1000000000", str(2**64)])
@pytest.mark.parametrize("threads", [None, 3, 10**12])
def test_the_count_is_capped_at_the_cpus(monkeypatch, setting, threads):
    monkeypatch.setenv(_threads.ENVIRONMENT_VARIABLE, setting)
    requested = int(setting) if threads is None else threads
    assert _threads.resolve(threads) == min(requested, _threads.available_cpus())


# A tall image has thousands of bands; before the count was capped, each of 100 000
# requested threads with a band to work on was started and kept by the pool.
POOL = """
import os, numpy as np, kestrix
image = np.zeros((40000, 16), np.uint8)
image[:, 8:] = 200
expected = {mode: kestrix.canny(image, 20, 50, mode=mode, threads=1) for mode in ("classic", "stages")}
before = len(os.listdir("/proc/self/task"))
for mode, edges in expected.items():
    for threads in (100000, 10**9):
        assert (kestrix.canny(image, 20, 50, mode=mode, threads=threads) == edges).all()
print(len(os.listdir("/proc/self/task")) - before, kestrix._threads.available_cpus())
"""


def test_the_pool_never_has_more_workers_than_cpus():
    result = subprocess.run(
        [sys.executable, "-c", POOL], capture_output=True, text=True, timeout=300, check=True
    )
    started, cpus = map(int, result.stdout.split())
    assert started <= cpus - 1


def test_a_huge_environment_setting_is_accepted():
    code = "import numpy as np, kestrix; print(kestrix.canny(np.eye(40, dtype=np.uint8) * 200, 20, 50).sum())"
    env = {**os.environ, _threads.ENVIRONMENT_VARIABLE: "1000000000"}
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    assert int(result.stdout) > 0


@pytest.mark.parametrize("setting", ["0", "-1", "two", "1.5", "2 threads"])
@pytest.mark.parametrize("threads", [None, 1, 4])
def test_a_bad_environment_setting_is_refused_whatever_threads_is(monkeypatch, rng, setting, threads):
    monkeypatch.setenv(_threads.ENVIRONMENT_VARIABLE, setting)
    message = f"{_threads.ENVIRONMENT_VARIABLE} must be a positive integer, got {setting!r}"
    with pytest.raises(ValueError) as raised:
        kestrix.canny(levels(rng, 16, 16), 20, 50, threads=threads)
    assert str(raised.value) == message


@pytest.mark.parametrize("setting", ["", "  "])
def test_a_blank_environment_setting_means_every_cpu(monkeypatch, setting):
    monkeypatch.setenv(_threads.ENVIRONMENT_VARIABLE, setting)
    assert _threads.from_environment() is None
    assert _threads.resolve(None) == _threads.available_cpus()
