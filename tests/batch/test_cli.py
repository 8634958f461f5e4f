"""The kestrix command: options, reports, exit status, progress, and a run killed part-way."""

from __future__ import annotations

import fcntl
import importlib.metadata
import os
import pathlib
import pty
import re
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
from typing import Any

import numpy as np
import pytest

import kestrix
from batch_files import MakeImage, expected_edges, make_image, tree_files
from kestrix.batch import detect_files
from kestrix.cli import main

SUMMARY = re.compile(r"kestrix: written (\d+), skipped (\d+), failed (\d+) in \d+\.\d\d s \(\d+\.\d written per second\)")
COMMAND = [sys.executable, "-m", "kestrix"]


@pytest.fixture
def folder(tmp_path: pathlib.Path, make_image: MakeImage) -> pathlib.Path:
    """Two good images and a zero-byte one."""
    make_image(tmp_path / "in" / "a.png")
    make_image(tmp_path / "in" / "sub" / "b.jpg")
    (tmp_path / "in" / "sub" / "empty.png").write_bytes(b"")
    return tmp_path / "in"


def run(args: list[str], capsys: pytest.CaptureFixture[str]) -> tuple[int, list[str]]:
    """Exit status and lines of standard error of the command run in this process."""
    status = main(args)
    return status, capsys.readouterr().err.splitlines()


def test_every_outcome_is_reported_and_counted(
    folder: pathlib.Path, tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]
) -> None:
    out = tmp_path / "out"
    status, lines = run(["edges", str(folder), "--out", str(out), "--jobs", "2"], capsys)
    reason = detect_files(folder / "sub" / "empty.png", tmp_path / "again").failed[0][1]
    assert status == 1
    assert lines[0] == f"kestrix: failed: {folder}/sub/empty.png: {reason}"
    assert (match := SUMMARY.fullmatch(lines[1])) and match.groups() == ("2", "0", "1")
    assert len(lines) == 2, "no progress bar when standard error is not a terminal"
    assert tree_files(out) == {"a.png", "sub/b.png"}

    (folder / "sub" / "empty.png").unlink()
    status, lines = run(["edges", str(folder), "--out", str(out)], capsys)
    assert status == 0
    assert (match := SUMMARY.fullmatch(lines[0])) and match.groups() == ("0", "2", "0")
    status, lines = run(["edges", str(folder / "a.png"), "--out", str(out), "--overwrite", "--blur", "0"], capsys)
    assert status == 0
    assert (match := SUMMARY.fullmatch(lines[0])) and match.groups() == ("1", "0", "0")


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["{in}", "--out", "{out}", "--low", "many"], "argument --low: invalid float value: 'many'"),
        (["{in}", "--out", "{out}", "--mode", "fast"], "argument --mode: invalid choice: 'fast' (choose from 'classic', 'stages')"),
        (["{in}"], "the following arguments are required: --out"),
        (["{in}", "--out", "{out}", "--jobs", "0"], "jobs must be >= 1, got 0"),
        (["{in}", "--out", "{out}", "--max-pixels", "0"], "max_pixels must be >= 1, got 0"),
        (["{in}", "--out", "{out}", "--max-pixels", "-4096"], "max_pixels must be >= 1, got -4096"),
        (["{in}", "--out", "{out}", "--max-pixels", "1e6"], "argument --max-pixels: invalid int value: '1e6'"),
        (["{in}", "--out", "{out}", "--low", "60", "--high", "50"], "low must be <= high, got low=60.0, high=50.0"),
        (["{in}", "--out", "{out}", "--blur", "-2"], "blur must be >= 0, got -2"),
        (["{tmp}/empty", "--out", "{out}"], "no image files found in {tmp}/empty"),
        (["{tmp}/nothing.png", "--out", "{out}"], "cannot read input {tmp}/nothing.png: No such file or directory"),
        (
            ["{in}", "{tmp}/other/a.png", "--out", "{out}"],
            "inputs would write the same output file:\n  {out}/a.png <- {in}/a.png, {tmp}/other/a.png",
        ),
        (["{in}", "--out", "{tmp}/file/out"], "cannot create the output folder {tmp}/file/out: Not a directory"),
        (
            ["{in}", "--out", "{out}", "--mode", "stages", "--sigma", "1", "--norm", "L2", "--color"],
            "--mode stages takes only --low, --high and --blur, not --sigma, --norm, --color",
        ),
        (["{in}", "--out", "{out}", "--quantiles", "--low", "0.5", "--high", "2"], "high must be <= 1 with quantiles, got 2.0"),
        (["{in}", "--out", "{out}", "--sigma", "-1"], "sigma must be a finite number >= 0 and at most 1000, got -1.0"),
        (["{in}", "--out", "{out}", "--sigma", "5000"], "sigma must be a finite number >= 0 and at most 1000, got 5000.0"),
        (["{in}", "--out", "{out}", "--blur", "2", "--sigma", "1"], "give blur or sigma, not both"),
        (["{in}", "--out", "{out}", "--quantiles", "--low", "0.2"], "quantiles=True needs both low and high, each in [0, 1]"),
        (["{in}", "--out", "{out}", "--aperture", "4"], "argument --aperture: invalid choice: 4 (choose from 3, 5, 7)"),
        (["{in}/a.png", "--out", "{in}/a.png"], "the output folder {in}/a.png is the input {in}/a.png: the edge maps need a folder of their own"),
        (["{in}", "--out", "{tmp}/in-link"], "the output folder {tmp}/in-link is the input {in}: the edge maps need a folder of their own"),
        (
            ["{in}", "--out", "{tmp}", "--overwrite"],
            "outputs would be written where inputs are read; give an output folder outside them:"
            "\n  {tmp}/in/a.png <- {in}/in/a.png: would replace the input {in}/a.png"
            "\n  {tmp}/in/sub/b.png <- {in}/in/sub/b.jpg: would lie in the input folder {in}/sub"
            "\n  {tmp}/in/sub/empty.png <- {in}/in/sub/empty.png: would replace the input {in}/sub/empty.png",
        ),
        (
            ["{tmp}/other", "--out", "{out}"],
            "inputs would write the same output file:\n  {out}/a.png <- {tmp}/other/a.jpg, {tmp}/other/a.png"
            "\nkeep the input's extension in the output name to tell them apart (--keep-extension: a.jpg.png, a.png.png)",
        ),
    ],
)
def test_usage_errors_exit_with_status_2_before_any_work(
    folder: pathlib.Path, tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str], args: list[str], message: str
) -> None:
    (tmp_path / "empty").mkdir()
    (tmp_path / "file").write_text("in the way")
    (tmp_path / "other").mkdir()
    shutil.copy(folder / "a.png", tmp_path / "other" / "a.png")
    (tmp_path / "in-link").symlink_to(folder)
    shutil.copytree(folder, folder / "in")  # an input folder inside the output folder {tmp}
    if "{tmp}/other" in args:
        shutil.copy(folder / "sub" / "b.jpg", tmp_path / "other" / "a.jpg")
    before = {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()}
    names = {"in": folder, "out": tmp_path / "out", "tmp": tmp_path}
    assert main(["edges", *(arg.format(**names) for arg in args)]) == 2
    assert capsys.readouterr().err.endswith(f"kestrix edges: error: {message.format(**names)}\n")
    assert not (tmp_path / "out").exists()
    assert {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()} == before, "nothing written"


def colour_image(path: pathlib.Path) -> pathlib.Path:
    """A binary PPM: red beside green of the same gray level (0.299 R + 0.587 G + 0.114 B),
    an edge only colour shows."""
    pixels = np.zeros((32, 40, 3), dtype=np.uint8)
    pixels[:, :20] = (200, 0, 0)
    pixels[:, 20:] = (0, 102, 0)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"P6 40 32 255\n" + pixels.tobytes())
    return path


@pytest.mark.parametrize(
    ("args", "settings"),
    [
        pytest.param([], {}, id="defaults"),
        (["--mode", "stages", "--blur", "0", "--low", "10", "--high", "30"], {"mode": "stages", "blur": 0, "low": 10, "high": 30}),
        pytest.param(
            ["--low", "20", "--high", "40", "--sigma", "1.2", "--border", "mirror", "--norm", "L1", "--aperture", "7"],
            {"low": 20, "high": 40, "sigma": 1.2, "border": "mirror", "norm": "L1", "aperture": 7},
            id="classic options",
        ),
        pytest.param(
            ["--low", "0.5", "--high", "0.8", "--quantiles", "--border", "constant"],
            {"low": 0.5, "high": 0.8, "quantiles": True, "border": "constant"},
            id="quantiles",
        ),
        pytest.param(["--color", "--blur", "2"], {"color": True, "blur": 2}, id="colour"),
        pytest.param(["--sigma", "0"], {"sigma": 0.0}, id="no smoothing"),
    ],
)
def test_detector_options_reach_the_detector(
    tmp_path: pathlib.Path, make_image: MakeImage, capsys: pytest.CaptureFixture[str], args: list[str], settings: dict[str, Any]
) -> None:
    sources = [make_image(tmp_path / "in" / "gray.png", 40, 60), colour_image(tmp_path / "in" / "colour.ppm")]
    status, lines = run(["edges", str(tmp_path / "in"), "--out", str(tmp_path / "out"), "--quiet", *args], capsys)
    assert (status, lines) == (0, [])
    for source in sources:
        written = kestrix.imread(tmp_path / "out" / (source.stem + ".png"))
        np.testing.assert_array_equal(written, expected_edges(source, **settings), err_msg=str(source))


def test_colour_reading_finds_edges_that_gray_levels_hide(tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]) -> None:
    source = colour_image(tmp_path / "in" / "colour.ppm")
    assert run(["edges", str(source), "--out", str(tmp_path / "out"), "--color"], capsys)[0] == 0
    assert kestrix.imread(tmp_path / "out" / "colour.png").any()
    assert not expected_edges(source).any(), "gray levels show no edge"


@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize("setting", ["many", "0", "-2", "1.5"])
def test_a_bad_thread_setting_is_a_usage_error_before_any_work(
    folder: pathlib.Path,
    tmp_path: pathlib.Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    jobs: str,
    setting: str,
) -> None:
    monkeypatch.setenv("KESTRIX_NUM_THREADS", setting)
    status, lines = run(["edges", str(folder), "--out", str(tmp_path / "out"), "--jobs", jobs], capsys)
    assert (status, lines) == (2, [f"kestrix edges: error: KESTRIX_NUM_THREADS must be a positive integer, got {setting!r}"])
    assert not (tmp_path / "out").exists()


def test_kept_extensions_give_side_by_side_inputs_an_output_each(
    tmp_path: pathlib.Path, make_image: MakeImage, capsys: pytest.CaptureFixture[str]
) -> None:
    sources = [make_image(tmp_path / "in" / name) for name in ["a.jpg", "a.png", "sub/b.tif"]]
    status, lines = run(["edges", str(tmp_path / "in"), "--out", str(tmp_path / "out"), "--keep-extension"], capsys)
    assert status == 0, lines
    assert tree_files(tmp_path / "out") == {"a.jpg.png", "a.png.png", "sub/b.tif.png"}
    for source in sources:
        target = tmp_path / "out" / (str(source.relative_to(tmp_path / "in")) + ".png")
        np.testing.assert_array_equal(kestrix.imread(target), expected_edges(source), err_msg=str(target))


def test_help_shows_an_example_and_what_the_rates_count(capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["edges", "--help"]) == 0
    text = " ".join(capsys.readouterr().out.split())
    assert "example: kestrix edges photos/ --out edges/" in text
    assert "--quiet print only failures and errors: no progress bar, no summary line" in text
    assert "The progress bar counts inputs done (written, skipped or failed)" in text
    assert "the summary line counts edge maps written per second of the whole run" in text
    assert main([]) == 2


def test_version(capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["--version"]) == 0
    assert capsys.readouterr().out == f"kestrix {importlib.metadata.version('kestrix')}\n"


def test_quiet_prints_only_failures(folder: pathlib.Path, tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]) -> None:
    status, lines = run(["edges", str(folder), "--out", str(tmp_path / "out"), "--quiet"], capsys)
    assert status == 1
    assert len(lines) == 1 and lines[0].startswith(f"kestrix: failed: {folder}/sub/empty.png: "), lines
    status, lines = run(["edges", str(folder / "a.png"), "--out", str(tmp_path / "out"), "--quiet"], capsys)
    assert (status, lines) == (0, [])


def test_scheduler_without_dask_says_how_to_install_it(
    folder: pathlib.Path, tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setitem(sys.modules, "distributed", None)  # as if it were not installed
    status, lines = run(["edges", str(folder), "--out", str(tmp_path / "out"), "--scheduler", "tcp://127.0.0.1:1"], capsys)
    assert status == 2
    assert lines == [
        "kestrix edges: error: --scheduler needs Dask's distributed scheduler: pip install 'kestrix[dask]'"
    ]


def on_terminal(args: list[str]) -> tuple[int, str]:
    """Runs the command with its standard streams on a pseudo-terminal; status and screen text."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # rows, columns
    process = subprocess.Popen([*COMMAND, *args], stdin=terminal, stdout=terminal, stderr=terminal)
    os.close(terminal)
    screen = b""
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the terminal side is closed once the command has ended
            break
        if not chunk:
            break
        screen += chunk
    os.close(controller)
    return process.wait(timeout=60), screen.decode("utf-8", "replace")


def visible(line: str) -> str:
    """What a terminal shows of `line`: each carriage return writes over from the start."""
    cells: list[str] = []
    for part in line.split("\r"):
        cells = list(part) + cells[len(part) :]
    return "".join(cells).rstrip()


@pytest.mark.parametrize("quiet", [False, True])
def test_a_progress_bar_on_a_terminal_does_not_hide_failures(
    folder: pathlib.Path, tmp_path: pathlib.Path, quiet: bool
) -> None:
    status, screen = on_terminal(["edges", str(folder), "--out", str(tmp_path / "out"), *(["--quiet"] * quiet)])
    assert status == 1
    lines = [visible(line) for line in screen.replace("\r\n", "\n").split("\n")]
    assert any(line.startswith(f"kestrix: failed: {folder}/sub/empty.png: ") for line in lines), screen
    assert any(SUMMARY.fullmatch(line) for line in lines) == (not quiet), screen
    assert ("3/3 inputs done" in screen) == (not quiet), screen
    assert (" inputs/s]" in screen) == (not quiet), screen


@pytest.mark.parametrize(
    ("name", "seen"), [(b"\xff.png", "\\xff.png"), (b"a\nb.png", "a\\x0ab.png"), (b"\x1b[2Jc.png", "\\x1b[2Jc.png")]
)
def test_names_are_reported_readably_on_one_line(tmp_path: pathlib.Path, name: bytes, seen: str) -> None:
    os.makedirs(os.fsencode(tmp_path) + b"/in")
    with open(os.fsencode(tmp_path) + b"/in/" + name, "wb"):
        pass
    command = [*COMMAND, "edges", str(tmp_path / "in"), "--out", str(tmp_path / "out")]
    result = subprocess.run(command, capture_output=True, timeout=60)
    assert result.returncode == 1
    failure, summary = result.stderr.decode().splitlines()
    assert failure.startswith(f"kestrix: failed: {tmp_path}/in/{seen}: "), result.stderr
    assert SUMMARY.fullmatch(summary), result.stderr


def test_a_run_killed_part_way_is_finished_by_running_it_again(tmp_path: pathlib.Path, make_image: MakeImage) -> None:
    count = 160
    scenes = [make_image(tmp_path / "scenes" / f"{seed}.png", 400, 400, seed) for seed in range(4)]
    (tmp_path / "in").mkdir()
    for number in range(count):
        shutil.copy(scenes[number % len(scenes)], tmp_path / "in" / f"{number:03}.png")
    detect_files(tmp_path / "in", tmp_path / "whole", jobs=1)
    command = [*COMMAND, "edges", str(tmp_path / "in"), "--out", str(tmp_path / "out"), "--jobs", "1", "--quiet"]

    process = subprocess.Popen(command, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while len(os.listdir(tmp_path / "out") if (tmp_path / "out").exists() else []) < 5:
        assert process.poll() is None and time.monotonic() < deadline, "the run ended before it could be killed"
        time.sleep(0.002)
    process.send_signal(signal.SIGKILL)
    process.wait()
    assert process.returncode == -signal.SIGKILL
    assert 5 <= len(os.listdir(tmp_path / "out")) < count, "killed part-way"

    assert subprocess.run(command).returncode == 0
    assert tree_files(tmp_path / "out") == tree_files(tmp_path / "whole"), "every output, and nothing else"
    for name in tree_files(tmp_path / "whole"):
        assert (tmp_path / "out" / name).read_bytes() == (tmp_path / "whole" / name).read_bytes(), name


def test_the_installed_command_is_the_same_program() -> None:
    command = pathlib.Path(sys.executable).parent / "kestrix"
    result = subprocess.run([str(command), "edges", "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: kestrix edges [-h] --out DIR")
