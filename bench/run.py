"""The benchmark: every module function and the whole pipeline beside its peers.

    scripts/bench.sh

Times _kestrix here and the peers in a separate process (bench/peers.py, its own
environment), on the same images in the same run, all on one thread, in three rounds.
Prints a table of medians (the least of the rounds) and ratios, time per pixel across
sizes, and peak memory of our calls, and writes it all to bench/results.json.
"""

import contextlib
import ctypes
import json
import os
import pathlib
import platform
import subprocess
import sys

import _kestrix as k
from timing import median_seconds

ROOT = pathlib.Path(__file__).resolve().parents[1]
SIZES = [(512, 512), (1080, 1920), (2160, 3840)]
LOW, HIGH = 20, 50
ROUNDS = 3

# Our call, and the peer it is compared with (None: compared with one blur of ours).
PEERS = {
    "gaussian_blur": "cv2.filter2D",
    "sobel_operator": "cv2.Sobel x2 + cv2.magnitude",
    "non_max_suppression": None,
    "double_threshold": None,
    "hysterisis": None,
    "pipeline (hysterisis)": "cv2.GaussianBlur + cv2.Canny",
    "pipeline (double_threshold)": "cv2.GaussianBlur + cv2.Canny",
}
SKIMAGE = "skimage.feature.canny"


@contextlib.contextmanager
def quiet_stdout():
    """gaussian_blur traces every pass on the native standard output."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def peak_bytes(call):
    """Resident memory that a call adds at its peak (Linux: hand freed heap memory back
    to the system and reset the high-water mark first)."""
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")

    def status(field):
        with open("/proc/self/status") as lines:
            return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field))

    before = status("VmRSS:")
    call()
    return status("VmHWM:") - before


def our_calls(image):
    blurred = k.gaussian_blur(image)
    gradient = k.sobel_operator(blurred)
    thin = k.non_max_suppression(gradient)
    return {
        "gaussian_blur": lambda: k.gaussian_blur(image),
        "sobel_operator": lambda: k.sobel_operator(blurred),
        "non_max_suppression": lambda: k.non_max_suppression(gradient),
        "double_threshold": lambda: k.double_threshold(thin, LOW, HIGH),
        "hysterisis": lambda: k.hysterisis(thin, LOW, HIGH),
        "pipeline (hysterisis)": lambda: k.hysterisis(
            k.non_max_suppression(k.sobel_operator(k.gaussian_blur(image))), LOW, HIGH
        ),
        "pipeline (double_threshold)": lambda: k.double_threshold(
            k.non_max_suppression(k.sobel_operator(k.gaussian_blur(image))), LOW, HIGH
        ),
    }


def measure_ours(folder):
    results = {}
    for path in sorted(folder.glob("*.png")):  # the big image lives in a folder of its own
        image = k.imread(str(path))
        with quiet_stdout():
            calls = our_calls(image)
            results[path.stem] = {
                name: {"seconds": median_seconds(call), "peak_bytes": peak_bytes(call)} for name, call in calls.items()
            }
    small = k.Tensor(16, 16)
    results["call overhead"] = {
        "empty call (add_ints)": median_seconds(lambda: k.add_ints(1, 2), most=100000),
        "sobel_operator 16x16": median_seconds(lambda: k.sobel_operator(small), most=100000),
        "non_max_suppression 16x16": median_seconds(lambda: k.non_max_suppression(small), most=100000),
    }
    return results


def measure_big(folder):
    """Peak memory of the whole pipeline on a 10000 x 10000 image, against the image's size,
    and its median time (the first run of a process also pays for the system's first touch
    of fresh memory)."""
    image = k.imread(str(folder / "big" / "photo-10000x10000.png"))
    rows, cols = image.dims

    def pipeline():
        k.hysterisis(k.non_max_suppression(k.sobel_operator(k.gaussian_blur(image))), LOW, HIGH)

    with quiet_stdout():
        peak = peak_bytes(pipeline)
        seconds = median_seconds(pipeline, budget=0.0, least=3)
    image_bytes = rows * cols * 4
    return {"image": f"{rows}x{cols}", "image_bytes": image_bytes, "peak_bytes": peak, "seconds": seconds}


def run_peers(folder):
    python = ROOT / ".venv-bench" / "bin" / "python"
    sizes = [f"{h}x{w}" for h, w in SIZES]
    command = [str(python), str(ROOT / "bench" / "peers.py"), str(folder), str(ROOT / "examples" / "sample.png"), *sizes]
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def report(ours, peers, big):
    lines = ["| image | call | ours (ms) | peer | peer (ms) | ours / peer | ours / skimage canny | peak MB |"]
    lines.append("|---|---|---:|---|---:|---:|---:|---:|")
    for image, calls in ours.items():
        if image == "call overhead":
            continue
        blur = calls["gaussian_blur"]["seconds"]
        for name, measured in calls.items():
            peer = PEERS[name]
            peer_seconds = peers[image][peer] if peer else blur
            versus_skimage = (
                f"1/{peers[image][SKIMAGE] / measured['seconds']:.0f}" if name.startswith("pipeline") else ""
            )
            lines.append(
                f"| {image} | {name} | {measured['seconds'] * 1e3:.3f} | {peer or 'one gaussian_blur'} | "
                f"{peer_seconds * 1e3:.3f} | {measured['seconds'] / peer_seconds:.2f} | {versus_skimage} | "
                f"{measured['peak_bytes'] / 2**20:.1f} |"
            )
    lines.append("")
    lines.append("| image | float copy (ms) |")
    lines.append("|---|---:|")
    lines.extend(f"| {image} | {peers[image]['copy'] * 1e3:.3f} |" for image in peers)
    lines.append("")
    lines.append("Time per pixel (ns), by size:")
    lines.append("")
    sources = sorted({image.split("-")[0] for image in peers})
    header = [f"{source} {h}x{w}" for source in sources for h, w in SIZES]
    lines.append("| call | " + " | ".join(header) + " |")
    lines.append("|---|" + "---:|" * len(header))
    for name in PEERS:
        cells = []
        for source in sources:
            for h, w in SIZES:
                cells.append(f"{ours[f'{source}-{h}x{w}'][name]['seconds'] / (h * w) * 1e9:.2f}")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines.append("")
    lines.extend(f"- {name}: {seconds * 1e6:.2f} µs" for name, seconds in ours["call overhead"].items())
    lines.append("")
    lines.append(
        f"Whole pipeline on a {big['image']} image ({big['image_bytes'] / 2**20:.0f} MB of floats): "
        f"{big['seconds']:.2f} s, peak {big['peak_bytes'] / 2**20:.0f} MB added "
        f"({big['peak_bytes'] / big['image_bytes']:.2f} x the image)."
    )
    return "\n".join(lines)


def fastest(rounds, key=None):
    """Merges the rounds' results: the least time of each measurement (the one that the
    machine's other work disturbed least) and the largest peak memory."""
    if isinstance(rounds[0], dict):
        return {name: fastest([result[name] for result in rounds], name) for name in rounds[0]}
    return max(rounds) if key == "peak_bytes" else min(rounds)


def main():
    folder = ROOT / "build" / "bench"
    # Rounds alternate between the peers and ours, so that a slow spell of a shared
    # machine does not land on one side only.
    peers_rounds, ours_rounds = [], []
    for _ in range(ROUNDS):
        peers_rounds.append(run_peers(folder))
        ours_rounds.append(measure_ours(folder))
    peers, ours = fastest(peers_rounds), fastest(ours_rounds)
    big = measure_big(folder)
    table = report(ours, peers, big)
    print(table)
    machine = {"processor": platform.processor() or platform.machine(), "python": platform.python_version()}
    with open(ROOT / "bench" / "results.json", "w") as out:
        json.dump({"machine": machine, "ours": ours, "peers": peers, "big": big, "table": table}, out, indent=1)


if __name__ == "__main__":
    main()
