"""The same runs on a real Dask cluster: a scheduler and two one-thread worker processes
on 127.0.0.1, started here and stopped at the end."""

from __future__ import annotations

import contextlib
import doctest
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator

import dask.config
import pytest
from distributed import Client

import environment
from batch_files import MakeImage, make_image, tree_files
from kestrix import _dask
from kestrix._dask import LOST
from kestrix.batch import Summary, UsageError, detect_files
from kestrix.cli import main
from worker_loss import MARK

START_SECONDS = 60
WORKER_LOSS = pathlib.Path(__file__).with_name("worker_loss.py")


# The lossy cluster's scheduler fails a task with the first worker that dies holding it
# (Dask's default is the fourth), which keeps the workers' restarts few.
LOSSY_SCHEDULER = {"DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "0"}


class Cluster:
    """A scheduler on a port the system picks, and one-thread worker processes: without
    nannies (so that killing one is losing it), or, when `lossy`, with nannies that start
    again a worker that dies on an image marked by worker_loss.MARK."""

    def __init__(self, folder: pathlib.Path, workers: int = 2, lossy: bool = False) -> None:
        self.folder = folder
        self.lossy = lossy
        self.processes: list[subprocess.Popen[bytes]] = []
        self.scheduler_file = folder / "scheduler.json"
        self.scheduler = self._start(
            "scheduler",
            ["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard"],
            LOSSY_SCHEDULER if lossy else {},
        )
        self.workers = [self.start_worker(number) for number in range(workers)]
        self.address = self._address()

    def _start(self, name: str, args: list[str], settings: dict[str, str]) -> subprocess.Popen[bytes]:
        with open(self.folder / f"{name}.log", "wb") as log:
            process = subprocess.Popen(
                [sys.executable, "-m", *args, "--scheduler-file", str(self.scheduler_file)],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
                env=os.environ | settings,
            )
        self.processes.append(process)
        return process

    def start_worker(self, number: int) -> subprocess.Popen[bytes]:
        kind = ["--preload", str(WORKER_LOSS)] if self.lossy else ["--no-nanny"]
        return self._start(
            f"worker-{number}",
            ["distributed.cli.dask_worker", "--host", "127.0.0.1", "--nthreads", "1", "--no-dashboard", *kind],
            {},
        )

    def _address(self) -> str:
        deadline = time.monotonic() + START_SECONDS
        while True:
            try:
                address = json.loads(self.scheduler_file.read_text())["address"]
                assert isinstance(address, str)
                return address
            except (OSError, ValueError, KeyError):
                assert time.monotonic() < deadline, "the scheduler did not start"
                time.sleep(0.05)

    def client(self) -> Client:
        connected = Client(self.address, set_as_default=False, timeout=f"{START_SECONDS}s")  # type: ignore[no-untyped-call]
        connected.wait_for_workers(len(self.workers), timeout=START_SECONDS)
        return connected

    def stop(self) -> None:
        # A nanny's worker goes with it: it watches a pipe from its nanny.
        for process in reversed(self.processes):
            process.kill()
            process.wait()


@contextlib.contextmanager
def running(folder: pathlib.Path, workers: int = 2, lossy: bool = False) -> Iterator[Cluster]:
    folder.mkdir()
    started = Cluster(folder, workers, lossy)
    try:
        yield started
    finally:
        started.stop()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Cluster]:
    with running(tmp_path_factory.mktemp("cluster") / "module") as started:
        yield started


@pytest.fixture
def client(cluster: Cluster) -> Iterator[Client]:
    with cluster.client() as connected:
        yield connected


def images(folder: pathlib.Path, make_image: MakeImage, count: int, side: int) -> pathlib.Path:
    """`count` images of about `side` pixels a side in two subfolders, and a broken file."""
    for number in range(count):
        make_image(folder / f"part-{number % 2}" / f"{number:03}.png", side + number % 7, side - number % 5)
    (folder / "broken.jpg").write_bytes(b"\xff\xd8 not a whole JPEG")
    return folder


def outcome(summary: Summary, out: pathlib.Path) -> tuple[list[str], list[str], list[tuple[str, str]]]:
    """Output paths relative to `out` and failures, in a fixed order."""
    return (
        sorted(str(pathlib.Path(path).relative_to(out)) for path in summary.written),
        sorted(str(pathlib.Path(path).relative_to(out)) for path in summary.skipped),
        sorted(summary.failed),
    )


def assert_same_files(first: pathlib.Path, second: pathlib.Path) -> None:
    assert tree_files(first) == tree_files(second)
    for name in tree_files(first):
        assert (first / name).read_bytes() == (second / name).read_bytes(), name


def test_the_cluster_writes_what_a_local_run_writes(
    client: Client, tmp_path: pathlib.Path, make_image: MakeImage
) -> None:
    inputs = images(tmp_path / "in", make_image, 20, 60)
    local = detect_files(inputs, tmp_path / "local", jobs=2, mode="stages", blur=2, low=20, high=60)
    remote = detect_files(inputs, tmp_path / "remote", client=client, mode="stages", blur=2, low=20, high=60)
    assert outcome(remote, tmp_path / "remote") == outcome(local, tmp_path / "local")
    assert len(remote.written) == 20 and len(remote.failed) == 1
    assert_same_files(tmp_path / "remote", tmp_path / "local")

    again = detect_files(inputs, tmp_path / "remote", client=client, mode="stages", blur=2, low=20, high=60)
    assert (len(again.written), len(again.skipped), len(again.failed)) == (0, 20, 1)


def test_files_over_max_pixels_fail_on_the_cluster_as_locally(
    client: Client, tmp_path: pathlib.Path, make_image: MakeImage
) -> None:
    big, small = make_image(tmp_path / "in" / "big.png", 48, 64), make_image(tmp_path / "in" / "small.png", 24, 32)
    local = detect_files(tmp_path / "in", tmp_path / "local", max_pixels=1000)
    remote = detect_files(tmp_path / "in", tmp_path / "remote", client=client, max_pixels=1000)
    assert outcome(remote, tmp_path / "remote") == outcome(local, tmp_path / "local")
    assert remote.written == [str(tmp_path / "remote" / small.name)]
    assert [(source, reason.split(";")[0]) for source, reason in remote.failed] == [
        (str(big), "64 × 48 = 3072 pixels is more than --max-pixels (max_pixels) 1000")
    ]


def test_the_command_on_a_scheduler_reports_as_locally(
    cluster: Cluster, tmp_path: pathlib.Path, make_image: MakeImage, capsys: pytest.CaptureFixture[str]
) -> None:
    inputs = images(tmp_path / "in", make_image, 6, 50)
    local_status = main(["edges", str(inputs), "--out", str(tmp_path / "local")])
    local_lines = capsys.readouterr().err.splitlines()
    status = main(["edges", str(inputs), "--out", str(tmp_path / "remote"), "--scheduler", cluster.address])
    lines = capsys.readouterr().err.splitlines()
    assert status == local_status == 1
    assert lines[0] == local_lines[0] and lines[0].startswith(f"kestrix: failed: {inputs}/broken.jpg: ")
    assert lines[1].split(" in ")[0] == local_lines[1].split(" in ")[0] == "kestrix: written 6, skipped 0, failed 1"
    assert_same_files(tmp_path / "remote", tmp_path / "local")


def plain_environment() -> dict[str, str]:
    """This process's environment without the sanitizer's settings, for a command that
    runs no native code of ours worth watching, so uses the installed package; the
    interpreter's own event loop keeps a few bytes until exit that LeakSanitizer reports."""
    hidden = {*environment.SANITIZER_VARIABLES, "PYTHONPATH"}
    return {name: value for name, value in os.environ.items() if name not in hidden}


def test_an_unreachable_scheduler_is_a_usage_error_within_15_seconds(
    tmp_path: pathlib.Path, make_image: MakeImage
) -> None:
    make_image(tmp_path / "in" / "a.png")
    with socket.socket() as bound:  # held but not listening: connections are refused
        bound.bind(("127.0.0.1", 0))
        address = "tcp://127.0.0.1:%d" % bound.getsockname()[1]
        command = [sys.executable, "-m", "kestrix", "edges", str(tmp_path / "in"), "--out", str(tmp_path / "out")]
        result = subprocess.run(
            [*command, "--scheduler", address], capture_output=True, text=True, timeout=15, env=plain_environment()
        )
    assert result.returncode == 2
    assert result.stderr.startswith(
        f"kestrix edges: error: cannot reach the Dask scheduler at {address} within 5 s: "
    ), result.stderr
    assert not (tmp_path / "out").exists()


def test_a_file_that_kills_its_workers_fails_alone_and_every_input_is_told_once(
    tmp_path: pathlib.Path, make_image: MakeImage
) -> None:
    inputs = images(tmp_path / "in", make_image, 24, 40)
    killer = make_image(inputs / "part-1" / f"{MARK}.png")  # batched with others: 26 files, 2 threads
    local = detect_files(inputs, tmp_path / "local", jobs=2)
    results: list[Summary] = []
    with running(tmp_path / "cluster", lossy=True) as cluster, cluster.client() as client:
        run = threading.Thread(
            target=lambda: results.append(detect_files(inputs, tmp_path / "remote", client=client)), daemon=True
        )
        run.start()
        run.join(2 * START_SECONDS)
        assert not run.is_alive(), "the run did not end"
    (remote,) = results
    written, skipped, failed = outcome(local, tmp_path / "local")
    assert outcome(remote, tmp_path / "remote") == (
        [name for name in written if MARK not in name],
        skipped,
        sorted([*failed, (str(killer), LOST)]),
    )
    assert len(remote.written) + len(remote.failed) == 26
    (tmp_path / "local" / "part-1" / f"{MARK}.png").unlink()
    assert_same_files(tmp_path / "remote", tmp_path / "local")


@pytest.mark.parametrize(
    ("lost", "reason"),
    [
        ("worker", "no Dask worker for 1.5 s"),
        ("scheduler", "the cluster could not run it: FutureCancelledError: "),
    ],
)
def test_a_run_that_loses_its_cluster_ends_telling_every_input_once(
    tmp_path: pathlib.Path, make_image: MakeImage, lost: str, reason: str
) -> None:
    inputs = images(tmp_path / "in", make_image, 60, 300)
    out = tmp_path / "out"
    with running(tmp_path / "cluster", workers=1) as cluster:
        command = subprocess.Popen(
            [sys.executable, "-m", "kestrix", "edges", str(inputs), "--out", str(out), "--scheduler", cluster.address],
            stderr=subprocess.PIPE,
            text=True,
            env=plain_environment() | {"DASK_KESTRIX__NO_WORKERS_TIMEOUT": "1.5s"},
        )
        try:
            deadline = time.monotonic() + START_SECONDS
            while not out.exists() or len(tree_files(out)) < 4:
                assert command.poll() is None and time.monotonic() < deadline, "ended before its cluster was lost"
                time.sleep(0.002)
            (cluster.workers[0] if lost == "worker" else cluster.scheduler).kill()
            _, stderr = command.communicate(timeout=START_SECONDS)
        finally:
            command.kill()
            command.wait()
    assert command.returncode == 1
    lines = [line.removeprefix("kestrix: failed: ") for line in stderr.splitlines() if line.startswith("kestrix: failed: ")]
    reasons = dict(line.split(": ", 1) for line in lines)
    assert len(reasons) == len(lines)  # each input told once
    del reasons[str(inputs / "broken.jpg")]  # its own reason, or the cluster's if never reached
    assert reasons and all(told.startswith(reason) for told in reasons.values()), reasons
    sources = {str(path.relative_to(inputs).with_suffix(".png")) for path in inputs.rglob("*.png")}
    outputs = tree_files(out)
    assert sources - outputs <= {str(pathlib.Path(path).relative_to(inputs).with_suffix(".png")) for path in reasons}
    written = 61 - len(lines)  # some of the outputs, perhaps none: a batch's files are told together
    assert written <= len(outputs) < 60
    assert stderr.splitlines()[-1].startswith(f"kestrix: written {written}, skipped 0, failed {len(lines)} in ")


@pytest.mark.parametrize("value", ["soon", -1, True, [1], ""])
def test_a_no_workers_timeout_that_is_not_a_time_is_refused_before_any_file(
    client: Client, tmp_path: pathlib.Path, make_image: MakeImage, value: object
) -> None:
    make_image(tmp_path / "in" / "a.png")
    with dask.config.set({"kestrix.no-workers-timeout": value}):
        with pytest.raises(UsageError, match=r"^the Dask setting kestrix.no-workers-timeout must be a time such as 60s or 2.5, or None, not "):
            detect_files(tmp_path / "in", tmp_path / "out", client=client)
    assert not (tmp_path / "out").exists()


def test_the_no_workers_timeout_examples() -> None:
    result = doctest.testmod(_dask)
    assert result.attempted > 0 and result.failed == 0


def test_a_worker_killed_mid_run_loses_nothing(
    cluster: Cluster, client: Client, tmp_path: pathlib.Path, make_image: MakeImage
) -> None:
    # Last in this module: the cluster goes on with one worker.
    inputs = images(tmp_path / "in", make_image, 60, 300)
    local = detect_files(inputs, tmp_path / "local", jobs=2)
    results: list[Summary] = []
    run = threading.Thread(target=lambda: results.append(detect_files(inputs, tmp_path / "remote", client=client)))
    run.start()
    deadline = time.monotonic() + START_SECONDS
    while not (tmp_path / "remote").exists() or len(tree_files(tmp_path / "remote")) < 4:
        assert run.is_alive() and time.monotonic() < deadline, "the run ended before a worker could be killed"
        time.sleep(0.002)
    cluster.workers[0].send_signal(signal.SIGKILL)
    cluster.workers[0].wait()
    assert run.is_alive(), "killed mid-run"
    run.join(START_SECONDS)
    assert not run.is_alive()
    (remote,) = results
    assert outcome(remote, tmp_path / "remote") == outcome(local, tmp_path / "local")
    assert_same_files(tmp_path / "remote", tmp_path / "local")
