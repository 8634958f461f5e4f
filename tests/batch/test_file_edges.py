"""The command's work on one file, which never makes a NumPy array: the same bytes and the
same reasons as kestrix.canny of kestrix.imread, and files with too many pixels refused
before they are decoded."""

from __future__ import annotations

import pathlib
import struct
import zlib
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import kestrix
from batch_files import scene
from kestrix import _files
from kestrix._file_edges import PNG_PARAMS
from kestrix.batch import UsageError, detect_files
from kestrix.cli import main

tifffile = pytest.importorskip("tifffile")


def picture(rows: int = 48, cols: int = 64) -> np.ndarray:
    return scene(rows, cols, seed=3)


def colour(rows: int = 48, cols: int = 64) -> np.ndarray:
    gray = picture(rows, cols)
    return np.stack([gray, gray[::-1], np.roll(gray, 7, axis=1)], axis=2)


# Writers of an input file at a path, by the dtype and channels the file holds.
INPUTS: dict[str, Callable[[pathlib.Path], pathlib.Path]] = {
    "gray 8-bit png": lambda folder: write(folder / "a.png", picture()),
    "colour 8-bit png": lambda folder: write(folder / "a.png", colour()),
    "gray 16-bit png": lambda folder: write(folder / "a.png", picture().astype(np.uint16) * 257),
    "colour 16-bit tif": lambda folder: write(folder / "a.tif", colour().astype(np.uint16) * 257),
    "gray float32 tif": lambda folder: tiff(folder / "a.tif", picture().astype(np.float32) / 255),
    "colour float32 tif": lambda folder: tiff(folder / "a.tif", colour().astype(np.float32) / 255),
    "colour float64 tif": lambda folder: tiff(folder / "a.tif", colour().astype(np.float64) / 255),
}


def write(path: pathlib.Path, image: np.ndarray) -> pathlib.Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    kestrix.imwrite(path, image)
    return path


def tiff(path: pathlib.Path, image: np.ndarray) -> pathlib.Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    tifffile.imwrite(path, image, photometric="rgb" if image.ndim == 3 else "minisblack")
    return path


# The command's options, and kestrix.canny's (and kestrix.imread's `color`) for them.
OPTIONS = [
    pytest.param([], {}, id="defaults"),
    pytest.param(["--low", "0.05", "--high", "0.1", "--blur", "0"], {"low": 0.05, "high": 0.1, "blur": 0}, id="blur 0"),
    pytest.param(
        ["--sigma", "1.5", "--border", "reflect", "--norm", "L1", "--aperture", "5"],
        {"sigma": 1.5, "border": "reflect", "norm": "L1", "aperture": 5},
        id="classic options",
    ),
    pytest.param(
        ["--quantiles", "--low", "0.6", "--high", "0.9", "--border", "valid"],
        {"quantiles": True, "low": 0.6, "high": 0.9, "border": "valid"},
        id="quantiles",
    ),
    pytest.param(["--color", "--border", "constant"], {"color": True, "border": "constant"}, id="colour"),
    pytest.param(["--mode", "stages", "--low", "20", "--high", "60", "--blur", "2"],
                 {"mode": "stages", "low": 20, "high": 60, "blur": 2}, id="stages"),
]


def edges_of(source: pathlib.Path, options: dict[str, Any]) -> bytes:
    """The output the command wrote before it had a path of its own: the PNG of canny of
    imread, through NumPy."""
    detector = dict(options)
    image = kestrix.imread(source, color=detector.pop("color", False))
    return _files.encode(".png", kestrix.canny(image, **detector), PNG_PARAMS)


@pytest.mark.parametrize(("args", "options"), OPTIONS)
@pytest.mark.parametrize("kind", list(INPUTS))
def test_outputs_are_the_bytes_of_canny_of_imread(
    tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str], kind: str, args: list[str], options: dict[str, Any]
) -> None:
    source = INPUTS[kind](tmp_path / "in")
    expected = edges_of(source, options)
    assert main(["edges", str(source), "--out", str(tmp_path / "out"), "--quiet", *args]) == 0, capsys.readouterr().err
    assert (tmp_path / "out" / "a.png").read_bytes() == expected


def reason_of(call: Callable[[], object]) -> str:
    with pytest.raises(Exception) as raised:
        call()
    return str(raised.value)


@pytest.mark.parametrize(
    ("image", "options"),
    [
        pytest.param(picture(), {"high": 10}, id="default low above high"),
        pytest.param(picture().astype(np.uint16), {"low": 20000}, id="low above the 16-bit default high"),
        pytest.param(picture(8, 40), {"border": "valid", "sigma": 1.0}, id="too small for valid"),
        pytest.param(picture(40, 6), {"mode": "stages", "low": 1, "high": 2, "blur": 1}, id="too small for stages"),
    ],
)
def test_a_file_fails_with_the_reason_canny_gives(tmp_path: pathlib.Path, image: np.ndarray, options: dict[str, Any]) -> None:
    source = write(tmp_path / "in" / "a.png", image)
    reason = reason_of(lambda: kestrix.canny(kestrix.imread(source), **options))
    summary = detect_files(source, tmp_path / "out", **options)
    assert summary.failed == [(str(source), reason)]


@pytest.mark.parametrize(
    "options",
    [
        pytest.param({"quantiles": True, "low": 0.5}, id="quantiles without high"),
        pytest.param({"blur": 1, "sigma": 2.0}, id="blur and sigma"),
        pytest.param({"sigma": 1001.0}, id="sigma too large"),
    ],
)
def test_options_that_fail_every_file_are_refused_before_any_is_read(tmp_path: pathlib.Path, options: dict[str, Any]) -> None:
    source = write(tmp_path / "in" / "a.png", picture())
    reason = reason_of(lambda: kestrix.canny(picture(), **options))
    with pytest.raises(UsageError) as raised:
        detect_files(source, tmp_path / "out", **options)
    assert str(raised.value) == reason
    assert not (tmp_path / "out").exists()


# Every format the command looks for, as OpenCV writes it, and an extent that is neither
# square nor a multiple of 8.
FORMATS = [".png", ".jpg", ".tif", ".bmp", ".webp", ".pgm", ".ppm"]


def saved(path: pathlib.Path, rows: int, cols: int) -> pathlib.Path:
    """A picture in the format of the path's extension: a PPM by hand, with a comment in
    its header, as kestrix.imwrite writes no PPM."""
    if path.suffix != ".ppm":
        return write(path, picture(rows, cols))
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"P6\n# a comment\n%d %d\n255\n" % (cols, rows) + colour(rows, cols).tobytes())
    return path


@pytest.mark.parametrize("extension", FORMATS)
def test_the_header_gives_width_and_height(tmp_path: pathlib.Path, extension: str) -> None:
    path = saved(tmp_path / f"a{extension}", 37, 53)
    assert _files.extent(path.read_bytes()) == (53, 37)


@pytest.mark.parametrize(
    "data",
    [b"", b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff\xe0\x00", b"II*\x00\xff\xff\xff\x7f", b"BM", b"P5 12", b"plain text"],
    ids=["empty", "png signature", "jpeg cut in a segment", "tiff directory past the end", "bmp", "pgm", "text"],
)
def test_a_header_cut_short_or_unknown_gives_no_extent(data: bytes) -> None:
    assert _files.extent(data) is None


@pytest.mark.parametrize("extension", FORMATS)
@pytest.mark.parametrize(("limit", "written"), [(3071, False), (3072, True), (3073, True)], ids=["over", "at", "under"])
def test_files_over_max_pixels_fail_before_they_are_decoded(
    tmp_path: pathlib.Path, extension: str, limit: int, written: bool
) -> None:
    source = saved(tmp_path / "in" / f"a{extension}", 48, 64)
    summary = detect_files(source, tmp_path / "out", max_pixels=limit)
    if written:
        assert (summary.written, summary.failed) == ([str(tmp_path / "out" / "a.png")], [])
    else:
        assert summary.failed == [
            (
                str(source),
                f"64 × 48 = 3072 pixels is more than --max-pixels (max_pixels) {limit}; "
                "read it as a Dask array instead (see the user guide's page on Dask)",
            )
        ]


def test_a_file_is_refused_from_its_header_alone(tmp_path: pathlib.Path) -> None:
    header = b"IHDR" + struct.pack(">IIBBBBB", 60000, 50000, 8, 0, 0, 0, 0)  # and no pixels
    source = tmp_path / "in" / "huge.png"
    source.parent.mkdir()
    source.write_bytes(b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + header + struct.pack(">I", zlib.crc32(header)))
    summary = detect_files(source, tmp_path / "out")
    assert summary.failed == [
        (
            str(source),
            "60000 × 50000 = 3000000000 pixels is more than --max-pixels (max_pixels) 1073741824; "
            "read it as a Dask array instead (see the user guide's page on Dask)",
        )
    ]


@pytest.mark.parametrize(("limit", "written"), [(3071, False), (3072, True)], ids=["over", "at"])
def test_a_file_whose_header_is_not_read_here_is_checked_once_decoded(
    tmp_path: pathlib.Path, limit: int, written: bool
) -> None:
    source = tmp_path / "in" / "a.png"
    source.parent.mkdir()
    source.write_bytes(_files.encode(".jp2", picture(), []))  # JPEG 2000, which OpenCV reads by its content
    assert _files.extent(source.read_bytes()) is None
    summary = detect_files(source, tmp_path / "out", max_pixels=limit)
    assert len(summary.written) == written
    assert [reason.split(";")[0] for _, reason in summary.failed] == (
        [] if written else [f"64 × 48 = 3072 pixels is more than --max-pixels (max_pixels) {limit}"]
    )


def test_the_command_reports_a_file_over_max_pixels(tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]) -> None:
    big, small = write(tmp_path / "in" / "big.png", picture()), write(tmp_path / "in" / "small.png", picture(24, 32))
    assert main(["edges", str(tmp_path / "in"), "--out", str(tmp_path / "out"), "--max-pixels", "3000", "--quiet"]) == 1
    assert capsys.readouterr().err == (
        f"kestrix: failed: {big}: 64 × 48 = 3072 pixels is more than --max-pixels (max_pixels) 3000; "
        "read it as a Dask array instead (see the user guide's page on Dask)\n"
    )
    assert [path.name for path in (tmp_path / "out").iterdir()] == [small.name]


@pytest.mark.parametrize(
    ("value", "message"),
    [(0, "max_pixels must be >= 1, got 0"), (-5, "max_pixels must be >= 1, got -5"),
     (2.5, "max_pixels must be an int, got float"), (True, "max_pixels must be an int, got bool")],
)
def test_a_bad_max_pixels_is_refused_before_any_work(tmp_path: pathlib.Path, value: object, message: str) -> None:
    source = write(tmp_path / "in" / "a.png", picture())
    with pytest.raises(UsageError, match=f"^{message}$"):
        detect_files(source, tmp_path / "out", max_pixels=value)  # type: ignore[arg-type]
    assert not (tmp_path / "out").exists()
