"""The one-call detector, kestrix.canny, beside OpenCV and scikit-image.

    scripts/bench.sh   (runs this after the other benchmarks)

Times kestrix.canny (both modes, one thread and the default threads) here and the peers
in a separate process (bench/canny_peers.py, its own environment), on the same 8-bit
images, in rounds that alternate between the two sides; keeps the least median of each.
Adds the peak memory of one call on a 40 MP image, the cost of a 64 × 64 call beside a
call that does nothing, the speed-up of two threads, and the cost of the detector's
options against their peers and against the default (options_rows, the latter in pairs
of calls that alternate the two), measured in the same rounds. Writes bench/canny.json,
prints a Markdown table, and draws bench/results.png (bench/canny_chart.py, in the peers'
environment).
"""

import json
import os
import pathlib
import statistics
import subprocess

import numpy as np

import _kestrix as k
import kestrix
from run import fastest, peak_bytes
from timing import median_ratio, median_seconds

ROOT = pathlib.Path(__file__).resolve().parents[1]
SIZES = [(512, 1024), (1080, 1920), (2160, 3840), (3000, 4000), (5000, 8000)]
LOW, HIGH = 20, 50
ROUNDS = 3
CALLS = {
    "classic, default threads": {"mode": "classic"},
    "classic, one thread": {"mode": "classic", "threads": 1},
    "classic, two threads": {"mode": "classic", "threads": 2},
    "stages, default threads": {"mode": "stages"},
    "stages, one thread": {"mode": "stages", "threads": 1},
}


def run_peers(folder, with_skimage):
    python = ROOT / ".venv-bench" / "bin" / "python"
    command = [str(python), str(ROOT / "bench" / "canny_peers.py"), str(folder), str(ROOT / "examples" / "sample.png")]
    command += ["--skimage", "--options"] if with_skimage else ["--options"]
    command += [f"{h}x{w}" for h, w in SIZES]
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def measure_ours(folder):
    results = {}
    for height, width in SIZES:
        for source in ("photo", "synthetic"):
            name = f"{source}-{height}x{width}"
            image = kestrix.imread(folder / f"{name}.png")
            results[name] = {
                call: median_seconds(lambda: kestrix.canny(image, LOW, HIGH, **options))
                for call, options in CALLS.items()
            }
    return results


def option_calls(folder):
    """The detector's options on their pictures, with the default threads: the calls whose
    times options_rows sets against their peers' and against the default's. The colour
    picture is the one canny_peers.py writes."""
    big = kestrix.imread(folder / "photo-3000x4000.png")
    hd = kestrix.imread(folder / "photo-1080x1920.png")
    colour = np.load(folder / "colour-3000x4000.npy")
    rows, cols = big.shape
    y, x = np.mgrid[:rows, :cols]
    disc = np.hypot(y - rows / 2, x - cols / 2) < 0.45 * rows
    wide, floats = big.astype(np.uint16) * 257, big.astype(np.float32) / 255
    calls = {
        "default": lambda: kestrix.canny(big, LOW, HIGH),
        "blur=0": lambda: kestrix.canny(big, LOW, HIGH, blur=0),
        "sigma=2": lambda: kestrix.canny(hd, LOW, HIGH, sigma=2),
        "colour": lambda: kestrix.canny(colour, LOW, HIGH),
        "mask": lambda: kestrix.canny(big, LOW, HIGH, mask=disc),
        "quantiles": lambda: kestrix.canny(big, 0.8, 0.9, quantiles=True),
        "16-bit": lambda: kestrix.canny(wide, LOW * 257, HIGH * 257),
        "float": lambda: kestrix.canny(floats, LOW / 255, HIGH / 255),
    }
    return calls


# The options timed against the detector's default on the same picture, in pairs of calls.
AGAINST_DEFAULT = ("mask", "quantiles", "16-bit", "float")


def options_rows(ours, peers, against_default):
    """Each option's time (option_calls) against its peer's (peers, from
    canny_peers.py's option_peers), or its ratio to the detector's default on the same
    picture (against_default, from paired calls)."""
    return {
        "blur=0 / cv2.Canny, 12 MP": ours["blur=0"] / peers["cv2.Canny 3000x4000"],
        "sigma=2 / cv2.GaussianBlur(sigma 2) + cv2.Canny, 1080 × 1920": ours["sigma=2"]
        / peers["cv2 sigma 2 1080x1920"],
        "skimage sigma=2 / ours, 1080 × 1920": peers["skimage sigma 2 1080x1920"] / ours["sigma=2"],
        "colour / cv2.Canny on the blurred colour image, 12 MP": ours["colour"] / peers["cv2.Canny colour 3000x4000"],
        "with a mask / without, 12 MP": against_default["mask"],
        "quantiles / absolute thresholds, 12 MP": against_default["quantiles"],
        "16-bit / 8-bit, 12 MP": against_default["16-bit"],
        "float / 8-bit, 12 MP": against_default["float"],
    }


def overhead():
    """A 64 × 64 call against the module's call that does nothing."""
    image = np.random.default_rng(1).integers(0, 256, size=(64, 64), dtype=np.uint8)
    return {
        "kestrix.canny 64 × 64 (µs)": median_seconds(lambda: kestrix.canny(image, LOW, HIGH), most=20000) * 1e6,
        "kestrix.canny 64 × 64, threads=1 (µs)": median_seconds(
            lambda: kestrix.canny(image, LOW, HIGH, threads=1), most=20000
        )
        * 1e6,
        "_kestrix.add_ints, a call that does nothing (µs)": median_seconds(lambda: k.add_ints(1, 2), most=20000) * 1e6,
    }


def memory(folder):
    """Bytes per pixel that one call adds at its peak on a 40 MP 8-bit image, result included."""
    height, width = SIZES[-1]
    image = kestrix.imread(folder / f"photo-{height}x{width}.png")
    return {
        f"{mode} (bytes per pixel)": peak_bytes(lambda: kestrix.canny(image, LOW, HIGH, mode=mode)) / image.size
        for mode in ("classic", "stages")
    }


def ratio_rows(ours, peers):
    rows = []
    for name in ours:
        mine, theirs = ours[name], peers[name]
        row = {
            "image": name,
            "classic default / cv2 default": mine["classic, default threads"] / theirs["cv2 default threads"],
            "stages default / cv2 default": mine["stages, default threads"] / theirs["cv2 default threads"],
            "classic 1 thread / cv2 1 thread": mine["classic, one thread"] / theirs["cv2 one thread"],
            "stages 1 thread / cv2 1 thread": mine["stages, one thread"] / theirs["cv2 one thread"],
            "classic: 1 thread / 2 threads": mine["classic, one thread"] / mine["classic, two threads"],
        }
        if "skimage" in theirs:
            row["skimage / classic default"] = theirs["skimage"] / mine["classic, default threads"]
        rows.append(row)
    return rows


def report(ours, peers, rows, extra):
    lines = ["| image | ours classic, default (ms) | ours classic, 1 thread | ours stages, default | "
             "ours stages, 1 thread | cv2 default | cv2 1 thread | skimage |", "|---|" + "---:|" * 7]
    for name, mine in ours.items():
        theirs = peers[name]
        cells = [mine["classic, default threads"], mine["classic, one thread"], mine["stages, default threads"],
                 mine["stages, one thread"], theirs["cv2 default threads"], theirs["cv2 one thread"]]
        skimage = f"{theirs['skimage'] * 1e3:.1f}" if "skimage" in theirs else ""
        lines.append(f"| {name} | " + " | ".join(f"{c * 1e3:.2f}" for c in cells) + f" | {skimage} |")
    lines += ["", "| image | " + " | ".join(key for key in rows[0] if key != "image") + " |",
              "|---|" + "---:|" * (len(rows[0]) - 1)]
    for row in rows:
        lines.append(f"| {row['image']} | " + " | ".join(f"{v:.2f}" for key, v in row.items() if key != "image") + " |")
    lines += ["", "| measure | value |", "|---|---:|"]
    lines += [f"| {name} | {value:.2f} |" for group in extra.values() for name, value in group.items()]
    return "\n".join(lines)


def main():
    folder = ROOT / "build" / "bench-canny"
    peers_rounds, ours_rounds, options_rounds, paired_rounds = [], [], [], []
    for round_number in range(ROUNDS):
        # scikit-image takes seconds on the big images: its times come from the first round.
        peers_rounds.append(run_peers(folder, with_skimage=round_number == 0))
        ours_rounds.append(measure_ours(folder))
        if round_number == 0:
            calls = option_calls(folder)
        options_rounds.append({name: median_seconds(call) for name, call in calls.items()
                               if name != "default" and name not in AGAINST_DEFAULT})
        paired_rounds.append({name: median_ratio(calls[name], calls["default"]) for name in AGAINST_DEFAULT})
    skimage = {name: timings["skimage"] for name, timings in peers_rounds[0].items()
               if isinstance(timings, dict) and "skimage" in timings}
    peers = fastest([{n: {key: t[key] for key in ("cv2 default threads", "cv2 one thread")}
                      for n, t in r.items() if isinstance(t, dict) and "cv2 one thread" in t} for r in peers_rounds])
    for name, seconds in skimage.items():
        peers[name]["skimage"] = seconds
    ours = fastest(ours_rounds)
    rows = ratio_rows(ours, peers)
    # The options' peers: the least of each over the rounds, scikit-image's from the first.
    option_peers = fastest([{name: t for name, t in r["options"].items() if not name.startswith("skimage")}
                            for r in peers_rounds])
    option_peers.update({name: t for name, t in peers_rounds[0]["options"].items() if name.startswith("skimage")})
    # The paired ratios: the median of the rounds' (the least would pick the luckiest).
    paired = {name: statistics.median(r[name] for r in paired_rounds) for name in AGAINST_DEFAULT}
    options = options_rows(fastest(options_rounds), option_peers, paired)
    extra = {"overhead": overhead(), "memory": memory(folder), "options": options}
    table = report(ours, peers, rows, extra)
    print(table)
    results = {"sizes": SIZES, "cpus": len(os.sched_getaffinity(0)),
               "cv2 default threads": peers_rounds[0]["cv2 default threads"], "ours": ours, "peers": peers,
               "ratios": rows, **extra, "table": table}
    with open(ROOT / "bench" / "canny.json", "w") as out:
        json.dump(results, out, indent=1)
    chart = [str(ROOT / ".venv-bench" / "bin" / "python"), str(ROOT / "bench" / "canny_chart.py"),
             str(ROOT / "bench" / "canny.json"), str(ROOT / "bench" / "results.png")]
    subprocess.run(chart, check=True)


if __name__ == "__main__":
    main()
