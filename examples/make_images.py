"""Draws the sample folder examples/images/ for the main job (scripts/run.sh).

The small images are kept in the repository; the large one (4000 × 3000, the size of a
12 MP photo) would only bloat it, so it is drawn here when missing. Deterministic, so
running it again makes the same files:

    .venv/bin/python examples/make_images.py [--all]

--all draws the small ones again as well.
"""

from __future__ import annotations

import math
import pathlib
import random
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

FOLDER = pathlib.Path(__file__).resolve().parent / "images"
LARGE = FOLDER / "large" / "city-4000x3000.jpg"


def noisy(image: Image.Image, seed: int, sigma: float) -> Image.Image:
    """Sensor noise, the same for every run."""
    pixels = np.asarray(image, dtype=np.float64) + np.random.default_rng(seed).normal(0, sigma, image.size[::-1])
    return Image.fromarray(np.clip(np.rint(pixels), 0, 255).astype(np.uint8))


def shapes() -> Image.Image:
    """Flat shapes on a smooth gradient: every edge should be found, the gradient not."""
    width, height = 320, 240
    image = Image.linear_gradient("L").resize((width, height)).point(lambda v: 60 + v // 3)
    draw = ImageDraw.Draw(image)
    draw.rectangle((20, 30, 120, 110), fill=220)
    draw.ellipse((150, 40, 290, 180), fill=30, outline=240, width=4)
    draw.polygon([(40, 220), (110, 130), (170, 225)], fill=180)
    return noisy(image, 1, 3)


def rings() -> Image.Image:
    """Concentric rings: edges in every direction."""
    side = 256
    image = Image.new("L", (side, side))
    image.putdata(
        [
            200 if int(math.hypot(x - side / 2, y - side / 2) / 14) % 2 else 50
            for y in range(side)
            for x in range(side)
        ]
    )
    return image.filter(ImageFilter.GaussianBlur(1))


def city(width: int = 4000, height: int = 3000, seed: int = 12) -> Image.Image:
    """A photo-sized scene: a sky, rows of buildings with windows, soft light and noise."""
    rng = random.Random(seed)
    image = Image.linear_gradient("L").resize((width, height)).point(lambda v: 210 - v // 4)
    draw = ImageDraw.Draw(image)
    for row in range(3):
        ground = int(height * (0.55 + 0.15 * row))
        x = -rng.randrange(200)
        while x < width:
            wide, tall = rng.randrange(150, 500), rng.randrange(300, 1400)
            shade = rng.randrange(40 + 30 * row, 120 + 40 * row)
            draw.rectangle((x, ground - tall, x + wide, height), fill=shade)
            for wy in range(ground - tall + 40, ground - 40, 70):
                for wx in range(x + 25, x + wide - 40, 60):
                    if rng.random() < 0.7:
                        draw.rectangle((wx, wy, wx + 28, wy + 40), fill=min(255, shade + rng.randrange(20, 120)))
            x += wide + rng.randrange(10, 80)
    for _ in range(40):  # trees and lamps in front
        cx, cy, r = rng.randrange(width), rng.randrange(int(height * 0.8), height), rng.randrange(40, 160)
        draw.ellipse((cx - r, cy - r, cx + r, cy + r), fill=rng.randrange(20, 90))
    return noisy(image.filter(ImageFilter.GaussianBlur(1.5)), seed, 3)


def main(argv: list[str]) -> int:
    if "--all" in argv:
        (FOLDER / "more").mkdir(parents=True, exist_ok=True)
        shapes().save(FOLDER / "shapes.png", optimize=True)
        rings().save(FOLDER / "more" / "rings.jpg", quality=90)
    if not LARGE.exists():
        LARGE.parent.mkdir(parents=True, exist_ok=True)
        city().save(LARGE, quality=90)
        print(f"drew {LARGE}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
