"""The detector's threads: the argument, its default, and results that never depend on it."""

import concurrent.futures
import multiprocessing
import os
import subprocess
import sys

import numpy as np
import pytest

import kestrix

MODES = ("classic", "stages")


def scene(rng, rows, cols):
    """Rings and noise on 0..255, with edges in every direction."""
    y, x = np.mgrid[0:rows, 0:cols]
    rings = 128 + 90 * np.sin(np.hypot(y - rows * 0.4, x - cols * 0.6) / 9.0)
    return np.clip(rings + rng.integers(-20, 21, size=(rows, cols)), 0, 255).astype(np.uint8)


@pytest.mark.parametrize(
    ("threads", "error", "message"),
    [
        (0, ValueError, "threads must be >= 1, got 0"),
        (-3, ValueError, "threads must be >= 1, got -3"),
        (2.0, TypeError, "threads must be an int, got float"),
        (True, TypeError, "threads must be an int, got bool"),
        ("2", TypeError, "threads must be an int, got str"),
    ],
)
def test_bad_thread_counts_are_refused(threads, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        kestrix.canny(np.zeros((16, 16), np.uint8), 20, 50, threads=threads)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
def test_every_thread_count_gives_the_same_edges(rng, mode, dtype):
    image = scene(rng, 700, 331).astype(dtype)
    expected = kestrix.canny(image, 20, 50, mode=mode, threads=1)
    assert expected.any()
    for threads in (2, 3, 8, 64):
        np.testing.assert_array_equal(kestrix.canny(image, 20, 50, mode=mode, threads=threads), expected)


def run_python(code, **environment):
    """Standard output of `code` in a fresh interpreter with `environment` added."""
    env = dict(os.environ)
    env.update(environment)
    return subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    ).stdout.strip()


def test_the_environment_sets_the_default():
    code = "import kestrix._threads as t; print(t.resolve(None), t.resolve(2) == min(2, t.available_cpus()))"
    assert run_python(code, KESTRIX_NUM_THREADS="1") == "1 True"


def test_the_default_without_the_environment_is_every_usable_cpu():
    code = "import kestrix._threads as t; print(t.resolve(None))"
    env = {name: value for name, value in os.environ.items() if name != "KESTRIX_NUM_THREADS"}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert 1 <= int(out) <= len(os.sched_getaffinity(0))


@pytest.mark.parametrize("setting", ["0", "-1", "two"])
def test_a_bad_environment_setting_is_refused(setting):
    code = "import numpy, kestrix; kestrix.canny(numpy.zeros((16, 16), numpy.uint8), 20, 50)"
    result = subprocess.run(
        [sys.executable, "-c", code],
        env={**os.environ, "KESTRIX_NUM_THREADS": setting},
        capture_output=True,
        text=True,
    )
    assert result.returncode != 0
    assert f"KESTRIX_NUM_THREADS must be a positive integer, got '{setting}'" in result.stderr


def detect_in_child(image):
    return kestrix.canny(image, 20, 50, threads=4)


# Python warns that forking a process with threads may deadlock: the pool is made for that.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_child_forked_after_the_pool_ran_computes(rng):
    image = scene(rng, 900, 257)
    expected = kestrix.canny(image, 20, 50, threads=4)  # the pool's workers run in the parent
    with multiprocessing.get_context("fork").Pool(2) as pool:
        # A child that waits for workers it does not have would hang: give up instead.
        results = pool.map_async(detect_in_child, [image, image[::-1].copy()]).get(timeout=120)
    np.testing.assert_array_equal(results[0], expected)
    np.testing.assert_array_equal(results[1], kestrix.canny(image[::-1].copy(), 20, 50, threads=1))


@pytest.mark.parametrize("mode", MODES)
def test_eight_python_threads_at_once(rng, mode):
    images = [scene(rng, 400 + 37 * k, 300 - 11 * k) for k in range(8)]
    expected = [kestrix.canny(image, 20, 50, mode=mode, threads=1) for image in images]
    with concurrent.futures.ThreadPoolExecutor(8) as executor:
        for _ in range(3):
            results = list(executor.map(lambda im: kestrix.canny(im, 20, 50, mode=mode, threads=3), images))
            for result, wanted in zip(results, expected, strict=True):
                np.testing.assert_array_equal(result, wanted)
