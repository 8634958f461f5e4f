"""Draws examples/sample.png, the bundled test scene: shapes, gradients and noise.

Deterministic, so running it again rebuilds the same file:
    .venv/bin/python examples/make_sample.py
"""

import math
import pathlib
import random

from PIL import Image, ImageDraw, ImageFilter

WIDTH, HEIGHT = 512, 384


def scene() -> Image.Image:
    rng = random.Random(20261215)
    image = Image.new("L", (WIDTH, HEIGHT))
    # A diagonal gradient background: smooth, so it should give no edges.
    image.putdata([int(40 + 90 * (x + y) / (WIDTH + HEIGHT)) for y in range(HEIGHT) for x in range(WIDTH)])
    draw = ImageDraw.Draw(image)
    draw.rectangle((40, 40, 200, 150), fill=220)
    draw.rectangle((70, 70, 170, 120), fill=90)
    draw.ellipse((260, 50, 420, 210), fill=200, outline=30, width=6)
    draw.polygon([(80, 330), (200, 190), (260, 340)], fill=160)
    draw.line((300, 250, 490, 360), fill=250, width=4)
    star = [
        (400 + r * math.cos(a * math.pi / 5), 290 + r * math.sin(a * math.pi / 5))
        for a, r in zip(range(10), [50, 20] * 5)
    ]
    draw.polygon(star, fill=30)
    # A band of fine stripes, and a soft blob that only a gentle edge should outline.
    for x in range(440, 500, 6):
        draw.rectangle((x, 20, x + 2, 110), fill=240)
    blob = Image.new("L", (WIDTH, HEIGHT))
    ImageDraw.Draw(blob).ellipse((300, 240, 360, 300), fill=255)
    image.paste(200, mask=blob.filter(ImageFilter.GaussianBlur(6)))
    # Mild sensor noise.
    noisy = [min(255, max(0, round(v + rng.gauss(0, 4)))) for v in image.tobytes()]
    image.putdata(noisy)
    return image


if __name__ == "__main__":
    path = pathlib.Path(__file__).with_name("sample.png")
    scene().save(path, optimize=True)
    print(f"wrote {path}")
