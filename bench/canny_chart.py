"""Draws the detector benchmark's chart: time per megapixel by image size.

Runs in the benchmark's own environment (.venv-bench, which has matplotlib):

    python bench/canny_chart.py bench/canny.json bench/results.png
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(source, target):
    with open(source) as results_file:
        results = json.load(results_file)
    sizes = [height * width for height, width in results["sizes"]]
    megapixels = [pixels / 1e6 for pixels in sizes]

    def per_megapixel(side, key, image_source):
        return [
            results[side][f"{image_source}-{h}x{w}"][key] * 1e3 / (h * w / 1e6) for h, w in results["sizes"]
        ]

    lines = [
        ("ours", "classic, default threads", "kestrix.canny (classic), default threads", "C0", "-"),
        ("ours", "classic, one thread", "kestrix.canny (classic), one thread", "C0", "--"),
        ("ours", "stages, default threads", "kestrix.canny (stages), default threads", "C2", "-"),
        ("peers", "cv2 default threads", "cv2 GaussianBlur + Canny (L2), default threads", "C1", "-"),
        ("peers", "cv2 one thread", "cv2 GaussianBlur + Canny (L2), one thread", "C1", "--"),
        ("peers", "skimage", "skimage.feature.canny", "C3", ":"),
    ]
    figure, axes = plt.subplots(figsize=(8, 5))
    for side, key, label, colour, style in lines:
        axes.plot(megapixels, per_megapixel(side, key, "photo"), style, color=colour, marker="o", label=label)
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("image size (megapixels, 8-bit photo)")
    axes.set_ylabel("milliseconds per megapixel")
    axes.set_title(f"Canny edges, {results['cpus']} CPUs (lower is better)")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(target, dpi=110)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
