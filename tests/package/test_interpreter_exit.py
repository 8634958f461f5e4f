"""A daemon thread inside a native call while the interpreter exits.

Python ends such a thread when it asks for the interpreter lock back; the process must
still exit normally. Dask's worker threads are daemon threads.
"""

import subprocess
import sys

import pytest

# The daemon thread calls every native routine that releases the lock, over and over;
# the main thread returns as soon as each has run once, so the exit finds the daemon
# thread in one of them (or about to enter one).
LOOP = """
import sys, threading
import numpy as np
import kestrix
try:
    import _kestrix  # a CPython 3.13 module
except ImportError:
    _kestrix = None

folder = sys.argv[1]
image = np.random.default_rng(1).integers(0, 256, size=(400, 400), dtype=np.uint8)
levels = image.astype(np.float32)
tensor = kestrix.from_numpy(levels) if _kestrix else None
went_round = threading.Event()

def native_calls():
    while True:
        kestrix.canny(image, 20, 50, threads=1)
        kestrix.canny(image, 20, 50, mode="stages", threads=2)
        blurred = kestrix.gaussian_blur(levels)
        magnitude = kestrix.sobel_operator(blurred)
        thin = kestrix.non_max_suppression(magnitude)
        kestrix.double_threshold(thin, 20, 50)
        kestrix.hysteresis(thin, 20, 50)
        if _kestrix:
            kestrix.to_numpy(kestrix.from_numpy(levels))
        kestrix.imwrite(folder + "/edges.png", image)
        kestrix.imread(folder + "/edges.png")
        if _kestrix:
            _kestrix.hysterisis(_kestrix.sobel_operator(_kestrix.gaussian_blur(tensor)), 20, 50)
        went_round.set()

threading.Thread(target=native_calls, daemon=True).start()
went_round.wait()
"""


@pytest.mark.parametrize("run", range(5))
def test_the_process_exits_normally_with_a_daemon_thread_in_a_native_call(tmp_path, run):
    result = subprocess.run(
        [sys.executable, "-c", LOOP, str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert (result.returncode, result.stderr) == (0, "")
