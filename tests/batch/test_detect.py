"""kestrix.batch.detect_files on local threads: what it writes, skips and reports."""

from __future__ import annotations

import errno
import os
import pathlib
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import kestrix
from batch_files import MakeImage, expected_edges, make_image, tree_files
from kestrix._whole import write_whole
from kestrix.batch import UsageError, detect_files


@pytest.mark.parametrize(
    "settings",
    [
        pytest.param({}),
        {"low": 10, "high": 30, "blur": 0},
        {"low": 20, "high": 60, "blur": 2, "mode": "stages"},
        pytest.param({"sigma": 1.5, "border": "reflect", "norm": "L1", "aperture": 5}),
        pytest.param({"low": 0.6, "high": 0.9, "quantiles": True, "border": "valid"}),
    ],
    ids=["defaults", "blur 0", "stages", "classic options", "quantiles"],
)
@pytest.mark.parametrize("jobs", [1, 3])
def test_every_output_is_the_edge_map_of_its_input(
    tmp_path: pathlib.Path, make_image: MakeImage, settings: dict[str, Any], jobs: int
) -> None:
    sources = [make_image(tmp_path / "in" / name, rows, cols) for name, rows, cols in
               [("a.png", 48, 64), ("b.bmp", 64, 40), ("deep/c.tif", 33, 90), ("d.png", 120, 100)]]
    summary = detect_files([tmp_path / "in"], tmp_path / "out", jobs=jobs, **settings)
    targets = [str(tmp_path / "out" / name) for name in ["a.png", "b.png", "deep/c.png", "d.png"]]
    assert sorted(summary.written) == sorted(targets)
    assert (summary.skipped, summary.failed) == ([], [])
    for source, target in zip(sources, targets):
        written = kestrix.imread(target)
        assert written.dtype == np.uint8
        np.testing.assert_array_equal(written, expected_edges(source, **settings), err_msg=target)
        assert written.any(), "the scenes have edges"


def test_existing_outputs_are_skipped_unless_overwritten(tmp_path: pathlib.Path, make_image: MakeImage) -> None:
    source = make_image(tmp_path / "in" / "a.png")
    make_image(tmp_path / "in" / "b.png")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "a.png").write_bytes(b"kept as it is")
    summary = detect_files(tmp_path / "in", tmp_path / "out")
    assert (summary.written, summary.skipped) == ([str(tmp_path / "out" / "b.png")], [str(tmp_path / "out" / "a.png")])
    assert (tmp_path / "out" / "a.png").read_bytes() == b"kept as it is"
    summary = detect_files(tmp_path / "in", tmp_path / "out", overwrite=True)
    assert len(summary.written) == 2
    np.testing.assert_array_equal(kestrix.imread(tmp_path / "out" / "a.png"), expected_edges(source))


def reason_of(call: Callable[[], object]) -> str:
    """The message of the error that `call` raises: the reason a run must give."""
    with pytest.raises(Exception) as raised:
        call()
    return str(raised.value)


FAULTS: dict[str, Callable[[pathlib.Path, pathlib.Path], str]] = {}


def fault(function: Callable[[pathlib.Path, pathlib.Path], str]) -> Callable[[pathlib.Path, pathlib.Path], str]:
    """Registers a bad case: it spoils input `source` or its output `target` and returns
    the reason the run must report."""
    FAULTS[function.__name__] = function
    return function


@fault
def zero_byte_png(source: pathlib.Path, target: pathlib.Path) -> str:
    source.write_bytes(b"")
    return reason_of(lambda: kestrix.imread(source))


@fault
def truncated_png(source: pathlib.Path, target: pathlib.Path) -> str:
    source.write_bytes(source.read_bytes()[:60])
    return reason_of(lambda: kestrix.imread(source))


@fault
def truncated_jpg(source: pathlib.Path, target: pathlib.Path) -> str:
    source.unlink()
    source = source.with_suffix(".jpg")
    kestrix.imwrite(source, np.random.default_rng(5).integers(0, 255, (120, 160), dtype=np.uint8))
    source.write_bytes(source.read_bytes()[: source.stat().st_size // 2])
    return reason_of(lambda: kestrix.imread(source))


@fault
def text_named_jpg(source: pathlib.Path, target: pathlib.Path) -> str:
    source.unlink()
    source = source.with_suffix(".jpg")
    source.write_text("these are not the pixels you are looking for\n")
    return reason_of(lambda: kestrix.imread(source))


@fault
def output_is_a_folder(source: pathlib.Path, target: pathlib.Path) -> str:
    (target / "inside").mkdir(parents=True)
    return f"cannot write {target}: Is a directory"


@fault
def output_location_not_writable(source: pathlib.Path, target: pathlib.Path) -> str:
    target.parent.parent.mkdir(parents=True)
    target.parent.write_text("a file where the output's folder should be")
    return f"cannot write {target}: Not a directory"


@pytest.mark.parametrize("name", list(FAULTS))
def test_a_bad_file_is_reported_and_the_rest_written(tmp_path: pathlib.Path, make_image: MakeImage, name: str) -> None:
    inputs, out = tmp_path / "in", tmp_path / "out"
    good = [make_image(inputs / "a.png"), make_image(inputs / "sub" / "b.png"), make_image(inputs / "z.png")]
    reason = FAULTS[name](make_image(inputs / "bad" / "bad.png"), out / "bad" / "bad.png")
    (bad,) = (inputs / "bad").iterdir()
    summary = detect_files(inputs, out, jobs=2)
    assert summary.failed == [(str(bad), reason)]
    assert sorted(summary.written) == [str(out / "a.png"), str(out / "sub" / "b.png"), str(out / "z.png")]
    for source in good:
        target = out / source.relative_to(inputs)
        np.testing.assert_array_equal(kestrix.imread(target), expected_edges(source))
    assert tree_files(out) - {"bad", "bad/bad.png/inside"} == {"a.png", "sub/b.png", "z.png"}


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_names_that_are_not_utf8_are_processed_like_any_other(
    tmp_path: pathlib.Path, make_image: MakeImage, as_bytes: bool
) -> None:
    inputs = os.fsencode(tmp_path / "in")
    source = make_image(inputs + b"/\xff\xfe/caf\xe9.png")
    given: str | bytes = inputs if as_bytes else os.fsdecode(inputs)
    summary = detect_files([given], tmp_path / "out")
    target = os.fsencode(tmp_path / "out") + b"/\xff\xfe/caf\xe9.png"
    assert [os.fsencode(path) for path in summary.written] == [target]
    np.testing.assert_array_equal(kestrix.imread(target), expected_edges(source))


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"low": -1}, "low must be >= 0, got -1.0"),
        ({"high": float("nan")}, "high must be finite, got nan"),
        ({"low": 60, "high": 50}, "low must be <= high, got low=60.0, high=50.0"),
        ({"low": "5"}, "low must be a real number, got str"),
        ({"blur": -1}, "blur must be >= 0, got -1"),
        ({"blur": 1.5}, "blur must be an int, got float"),
        ({"mode": "fast"}, "mode must be 'classic' or 'stages', got 'fast'"),
        ({"jobs": 0}, "jobs must be >= 1, got 0"),
        ({"high": -1}, "high must be >= 0, got -1.0"),
        ({"low": 0.1, "high": 2, "quantiles": True}, "high must be <= 1 with quantiles, got 2.0"),
        ({"quantiles": 1}, "quantiles must be a bool, got int"),
        ({"sigma": -0.5}, "sigma must be a finite number >= 0 and at most 1000, got -0.5"),
        ({"sigma": "2"}, "sigma must be a real number, got str"),
        ({"border": "wrap"}, "border must be 'nearest', 'mirror', 'reflect', 'constant' or 'valid', got 'wrap'"),
        ({"norm": "l2"}, "norm must be 'L2' or 'L1', got 'l2'"),
        ({"aperture": 4}, "aperture must be 3, 5 or 7, got 4"),
        ({"aperture": 3.0}, "aperture must be an int, got float"),
        ({"mode": "stages", "sigma": 1.0, "color": True}, "mode 'stages' takes only blur and the thresholds, not sigma, color"),
        ({"mode": "stages", "norm": "L2"}, "mode 'stages' takes only blur and the thresholds, not norm"),
    ],
)
def test_bad_settings_are_refused_before_any_work(
    tmp_path: pathlib.Path, make_image: MakeImage, settings: dict[str, Any], message: str
) -> None:
    make_image(tmp_path / "in" / "a.png")
    with pytest.raises(UsageError) as raised:
        detect_files(tmp_path / "in", tmp_path / "out", **settings)
    assert str(raised.value) == message
    assert not (tmp_path / "out").exists()


def test_an_output_folder_that_cannot_be_made_is_a_usage_error(tmp_path: pathlib.Path, make_image: MakeImage) -> None:
    make_image(tmp_path / "in" / "a.png")
    (tmp_path / "file").write_text("in the way")
    with pytest.raises(UsageError) as raised:
        detect_files(tmp_path / "in", tmp_path / "file" / "out")
    assert str(raised.value) == f"cannot create the output folder {tmp_path}/file/out: Not a directory"


def test_the_summary_lists_every_outcome(tmp_path: pathlib.Path, make_image: MakeImage) -> None:
    make_image(tmp_path / "in" / "a.png")
    make_image(tmp_path / "in" / "b.png")
    (tmp_path / "in" / "c.png").write_bytes(b"")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "b.png").write_bytes(b"done before")
    summary = detect_files(tmp_path / "in", tmp_path / "out")
    assert summary.written == [str(tmp_path / "out" / "a.png")]
    assert summary.skipped == [str(tmp_path / "out" / "b.png")]
    assert [source for source, _ in summary.failed] == [str(tmp_path / "in" / "c.png")]
    assert summary.seconds > 0
    assert repr(summary).startswith("<Summary written 1, skipped 1, failed 1 in ")


@pytest.mark.parametrize("existing", [False, True])
def test_a_whole_write_leaves_only_the_file(tmp_path: pathlib.Path, existing: bool) -> None:
    target = tmp_path / "a.png"
    if existing:
        target.write_bytes(b"old")
    write_whole(str(target), b"new contents")
    assert target.read_bytes() == b"new contents"
    assert os.listdir(tmp_path) == ["a.png"]
    assert target.stat().st_mode & 0o777 == 0o666 & ~current_umask()


def test_a_failed_whole_write_leaves_nothing(tmp_path: pathlib.Path) -> None:
    (tmp_path / "a.png").mkdir()
    with pytest.raises(IsADirectoryError):
        write_whole(str(tmp_path / "a.png"), b"data")
    assert os.listdir(tmp_path) == ["a.png"]
    assert os.listdir(tmp_path / "a.png") == []


def current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_without_unnamed_files_a_named_temporary_is_renamed(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    system_open = os.open

    def no_tmpfile(path: str, flags: int, mode: int = 0o777) -> int:  # as on a file system without them
        if flags & os.O_TMPFILE == os.O_TMPFILE:
            raise OSError(errno.EOPNOTSUPP, "Operation not supported", path)
        return system_open(path, flags, mode)

    monkeypatch.setattr(os, "open", no_tmpfile)
    (tmp_path / "a.png").write_bytes(b"old")
    write_whole(str(tmp_path / "a.png"), b"new contents")
    assert (tmp_path / "a.png").read_bytes() == b"new contents"
    assert os.listdir(tmp_path) == ["a.png"]
