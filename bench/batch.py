"""The folder benchmark: `kestrix edges` against a plain OpenCV script, locally and on Dask.

    .venv/bin/python bench/batch.py     (after scripts/bench.sh has made .venv-bench)

A folder of 24 JPEG photos of 4000 x 3000 and 24 PNG frames of 1080 x 1920 (made by
bench/batch_peer.py from scikit-image's photographs). Each run is a whole command in a
fresh process, timed from start to end, into an empty output folder: `kestrix edges
--jobs 2`, the same on a Dask cluster of two one-thread worker processes on this machine
(`--scheduler`), and the OpenCV script with multiprocessing.Pool(2) (imread gray ->
GaussianBlur -> Canny -> imwrite PNG). Three alternating rounds; the fastest of each.
Then the resident memory of `kestrix edges` over 10 000 small images, sampled as it
goes. Prints a table and writes bench/batch-results.json.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
FOLDER = ROOT / "build" / "bench-batch"
BIN = pathlib.Path(sys.executable).parent
PEER_PYTHON = ROOT / ".venv-bench" / "bin" / "python"
ROUNDS = 3
SMALL_IMAGES, SMALL_SIDE = 10_000, 64


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.perf_counter() - start


def folder_bytes(folder):
    return sum(path.stat().st_size for path in folder.rglob("*.png"))


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    return folder


class Cluster:
    """A Dask scheduler and two one-thread worker processes on 127.0.0.1."""

    def __init__(self, folder):
        self.file = folder / "scheduler.json"
        self.file.unlink(missing_ok=True)
        common = ["--scheduler-file", str(self.file)]
        self.processes = [
            subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                 "--no-dashboard", *common],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            )
        ]
        for _ in range(2):
            self.processes.append(
                subprocess.Popen(
                    [sys.executable, "-m", "distributed.cli.dask_worker", "--host", "127.0.0.1", "--nthreads", "1",
                     "--no-nanny", "--no-dashboard", *common],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                )
            )
        while not self.file.exists() or not self.file.read_text().strip():
            time.sleep(0.1)
        self.address = json.loads(self.file.read_text())["address"]
        from distributed import Client

        with Client(self.address, timeout="60s") as client:
            client.wait_for_workers(2, timeout=60)

    def stop(self):
        for process in reversed(self.processes):
            process.kill()
            process.wait()


def throughput():
    inputs = FOLDER / "inputs"
    subprocess.run([str(PEER_PYTHON), str(ROOT / "bench" / "batch_peer.py"), "make", str(inputs)], check=True)
    count = sum(1 for path in inputs.rglob("*") if path.suffix in (".jpg", ".png"))
    outputs = {name: FOLDER / f"out-{name}" for name in ("opencv", "local", "dask")}
    commands = {
        "opencv": lambda: [str(PEER_PYTHON), str(ROOT / "bench" / "batch_peer.py"), "run", str(inputs),
                           str(outputs["opencv"])],
        # The peer's thresholds, so that both do the same work.
        "local": lambda: [str(BIN / "kestrix"), "edges", str(inputs), "--out", str(outputs["local"]), "--jobs", "2",
                          "--low", "50", "--high", "100", "--quiet"],
        "dask": lambda: [str(BIN / "kestrix"), "edges", str(inputs), "--out", str(outputs["dask"]), "--scheduler",
                         cluster.address, "--low", "50", "--high", "100", "--quiet"],
    }
    cluster = Cluster(FOLDER)
    try:
        seconds = {name: [] for name in commands}
        for _ in range(ROUNDS):
            for name, command in commands.items():
                fresh(outputs[name])
                seconds[name].append(timed(command()))
                print(f"batch: {name} {seconds[name][-1]:.2f} s", file=sys.stderr, flush=True)
    finally:
        cluster.stop()
    best = {name: min(times) for name, times in seconds.items()}
    return {
        "images": count,
        "seconds": best,
        "images_per_second": {name: count / value for name, value in best.items()},
        "output_bytes": {name: folder_bytes(outputs[name]) for name in commands},
    }


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith("VmRSS:"))


def memory():
    """Resident memory of the command as the outputs appear, over many small images."""
    inputs = FOLDER / "small"
    if not (inputs / "complete").exists():
        fresh(inputs).mkdir(parents=True)
        import numpy as np

        import kestrix

        rng = np.random.default_rng(7)
        scenes = []
        for number in range(10):
            scene = inputs / f"scene-{number}.png"
            kestrix.imwrite(scene, rng.integers(0, 256, (SMALL_SIDE, SMALL_SIDE), dtype=np.uint8))
            scenes.append(scene.read_bytes())
        for number in range(SMALL_IMAGES):
            (inputs / f"{number // 1000}").mkdir(exist_ok=True)
            (inputs / f"{number // 1000}" / f"{number:05}.png").write_bytes(scenes[number % 10])
        for scene in inputs.glob("scene-*.png"):
            scene.unlink()
        (inputs / "complete").write_text("")
    with tempfile.TemporaryDirectory() as out:
        command = [str(BIN / "kestrix"), "edges", str(inputs), "--out", out, "--jobs", "2", "--quiet"]
        process = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
        samples = []  # (outputs so far, resident bytes)
        while process.poll() is None:
            try:
                rss = resident_bytes(process.pid)
            except (OSError, StopIteration):
                break
            done = sum(len(files) for _, _, files in os.walk(out))
            samples.append((done, rss))
            time.sleep(0.05)
        _, errors = process.communicate()
        assert process.returncode == 0, errors
    started = [rss for done, rss in samples if SMALL_IMAGES * 0.1 <= done <= SMALL_IMAGES * 0.2]
    ended = [rss for done, rss in samples if done >= SMALL_IMAGES * 0.9]
    first, last = max(started), max(ended)
    return {
        "images": SMALL_IMAGES,
        "side": SMALL_SIDE,
        "rss_at_10_to_20_percent": first,
        "rss_after_90_percent": last,
        "growth_bytes_per_image": (last - first) / (SMALL_IMAGES * 0.75),
        "peak": max(rss for _, rss in samples),
        "summary": errors.strip().splitlines()[-1],
    }


def report(speed, flat):
    rates, sizes = speed["images_per_second"], speed["output_bytes"]
    local, dask, opencv = rates["local"], rates["dask"], rates["opencv"]
    lines = [
        f"Folder of {speed['images']} images (24 JPEG 4000 x 3000, 24 PNG 1080 x 1920), whole commands, "
        "best of three rounds:",
        "",
        "| run | seconds | images / s | ratio | outputs (MB) |",
        "|---|---:|---:|---:|---:|",
        f"| OpenCV script, multiprocessing.Pool(2) | {speed['seconds']['opencv']:.2f} | {opencv:.2f} | 1.00 | "
        f"{sizes['opencv'] / 1e6:.2f} |",
        f"| `kestrix edges --jobs 2` | {speed['seconds']['local']:.2f} | {local:.2f} | {local / opencv:.2f} x OpenCV | "
        f"{sizes['local'] / 1e6:.2f} |",
        f"| `kestrix edges --scheduler` (Dask, 2 one-thread workers) | {speed['seconds']['dask']:.2f} | {dask:.2f} | "
        f"{dask / local:.2f} x local | {sizes['dask'] / 1e6:.2f} |",
        "",
        f"Memory of `kestrix edges --jobs 2` over {flat['images']} images of {flat['side']} x {flat['side']}: "
        f"{flat['rss_at_10_to_20_percent'] / 2**20:.1f} MB resident at 10-20 % of the run, "
        f"{flat['rss_after_90_percent'] / 2**20:.1f} MB after 90 % "
        f"({flat['growth_bytes_per_image']:.0f} bytes per image); {flat['summary']}",
    ]
    return "\n".join(lines)


def main():
    if not PEER_PYTHON.exists():
        sys.exit("bench/batch.py: run scripts/bench.sh once first; it makes .venv-bench with OpenCV")
    FOLDER.mkdir(parents=True, exist_ok=True)
    speed = throughput()
    flat = memory()
    table = report(speed, flat)
    print(table)
    with open(ROOT / "bench" / "batch-results.json", "w") as out:
        json.dump({"throughput": speed, "memory": flat, "table": table}, out, indent=1)


if __name__ == "__main__":
    main()
