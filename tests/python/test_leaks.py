"""Every call, good or failing, leaves memory and its arguments' reference counts flat."""

import gc
import os
import sys
import tracemalloc

import pytest
from PIL import Image

import _kestrix as k

SANITIZED = bool(os.environ.get("KESTRIX_SANITIZED"))  # LeakSanitizer watches there instead
CALLS = 2000


class Failing:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise KeyError(i)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def png(tmp_path_factory):
    path = tmp_path_factory.mktemp("leaks") / "small.png"
    Image.new("L", (40, 30), 128).save(path)
    return str(path)


IMAGE = k.Tensor(64, 64)
ROW = [1.0] * 64
NESTED = [ROW] * 64
FAILING = Failing()

# (name, call, arguments whose references must come back, exception or None)
CASES = [
    ("Tensor()", lambda: k.Tensor(), (), None),
    ("Tensor(rank, dims)", lambda: k.Tensor(2, ROW[:0] + [64, 64]), (), None),
    ("Tensor(*dims)", lambda: k.Tensor(64, 64), (), None),
    ("Tensor bad rank", lambda: k.Tensor(0, []), (), RuntimeError),
    ("Tensor bad dim", lambda: k.Tensor(2, [3, 4.0]), (), RuntimeError),
    ("Tensor cast error", lambda: k.Tensor(2**31), (), RuntimeError),
    ("Tensor too large", lambda: k.Tensor(65536, 65536), (), MemoryError),
    ("Tensor keywords", lambda: k.Tensor(rank=2), (), TypeError),
    ("get", lambda: IMAGE.get(3, 4), (IMAGE,), None),
    ("get out of bounds", lambda: IMAGE.get(64, 0), (IMAGE,), RuntimeError),
    ("set", lambda: IMAGE.set(3, 4, 1.5), (IMAGE,), None),
    ("set bad value", lambda: IMAGE.set(3, 4, "x"), (IMAGE,), RuntimeError),
    ("properties and repr", lambda: (IMAGE.rank, IMAGE.length, IMAGE.dims, repr(k.Tensor(3, 3))), (IMAGE,), None),
    ("from_list 1d", lambda: k.from_list(ROW), (ROW,), None),
    ("from_list 2d", lambda: k.from_list(NESTED), (NESTED, ROW), None),
    ("from_list ragged", lambda: k.from_list([ROW, ROW[:3]]), (ROW,), RuntimeError),
    ("from_list bad item", lambda: k.from_list([ROW, ROW[:63] + ["x"]]), (ROW,), RuntimeError),
    ("from_list interpreter error", lambda: k.from_list(FAILING), (FAILING,), KeyError),
    ("scalar", lambda: k.scalar(2.5), (), None),
    ("scalar bad", lambda: k.scalar("x"), (), TypeError),
    ("imread", None, (), None),
    ("imread missing", lambda: k.imread("/nonexistent/x.png"), (), RuntimeError),
    ("imshow no display", lambda: k.imshow(IMAGE, "leaks", 1), (IMAGE,), RuntimeError),
    ("imshow bad rank", lambda: k.imshow(k.Tensor(3), "leaks"), (), RuntimeError),
    ("imshow bad types", lambda: k.imshow(IMAGE, 5), (IMAGE,), TypeError),
    ("gaussian_blur", lambda: k.gaussian_blur(IMAGE, 2), (IMAGE,), None),
    ("gaussian_blur small", lambda: k.gaussian_blur(k.Tensor(4, 4)), (), RuntimeError),
    ("gaussian_blur times", lambda: k.gaussian_blur(IMAGE, 0), (IMAGE,), RuntimeError),
    ("sobel_operator", lambda: k.sobel_operator(IMAGE), (IMAGE,), None),
    ("sobel_operator rank", lambda: k.sobel_operator(k.Tensor(9)), (), RuntimeError),
    ("non_max_suppression", lambda: k.non_max_suppression(IMAGE), (IMAGE,), None),
    ("non_max_suppression rank", lambda: k.non_max_suppression(k.Tensor(3, 3, 3)), (), RuntimeError),
    ("double_threshold", lambda: k.double_threshold(IMAGE, 1, 2), (IMAGE,), None),
    ("hysterisis", lambda: k.hysterisis(IMAGE, 0, 0), (IMAGE,), None),
    ("hysterisis thresholds", lambda: k.hysterisis(IMAGE, 5, 1), (IMAGE,), RuntimeError),
    ("stage on None", lambda: k.sobel_operator(None), (), TypeError),
]


@pytest.mark.parametrize(("name", "call", "arguments", "error"), CASES, ids=[c[0] for c in CASES])
def test_repeated_calls_leak_nothing(name, call, arguments, error, png, monkeypatch, capfd):
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("QT_QPA_PLATFORM", raising=False)
    if call is None:
        call = lambda: k.imread(png)  # noqa: E731 - needs the fixture

    def once():
        if error is None:
            call()
        else:
            with pytest.raises(error):
                call()

    for _ in range(200):  # let allocators and caches settle
        once()
    gc.collect()
    references = [sys.getrefcount(a) for a in arguments]
    tracemalloc.start()
    before_python = tracemalloc.get_traced_memory()[0]
    before = resident_bytes()
    for _ in range(CALLS):
        once()
    gc.collect()
    grown = resident_bytes() - before
    grown_python = tracemalloc.get_traced_memory()[0] - before_python
    tracemalloc.stop()
    capfd.readouterr()

    assert [sys.getrefcount(a) for a in arguments] == references
    assert grown_python < 64 * 1024, f"{grown_python} bytes of Python objects kept after {CALLS} calls"
    if not SANITIZED:  # the sanitizer's quarantine holds freed memory on purpose
        assert grown < 4 * 2**20, f"resident memory grew by {grown} bytes over {CALLS} calls"
