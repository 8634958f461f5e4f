"""
The gradient: ``norm`` and ``aperture``
=======================================

``norm="L1"`` (OpenCV's default) adds the absolute gradients instead of taking the length
of the gradient vector; ``aperture`` picks a larger Sobel kernel, whose magnitudes are
much larger, so the thresholds grow with it.
"""

import matplotlib.pyplot as plt
from skimage import data

import kestrix

image = data.camera()[40:300, 140:400]
cases = [
    ("norm='L2', aperture=3", dict(norm="L2", aperture=3), 50, 100),
    ("norm='L1', aperture=3", dict(norm="L1", aperture=3), 50, 100),
    ("aperture=5, ×12 thresholds", dict(aperture=5), 600, 1200),
    ("aperture=7, ×160 thresholds", dict(aperture=7), 8000, 16000),
]

fig, axes = plt.subplots(1, len(cases), figsize=(14, 3.8))
for ax, (title, options, low, high) in zip(axes, cases):
    ax.imshow(kestrix.canny(image, low, high, **options), cmap="gray")
    ax.set_title(title, fontsize=10)
    ax.set_axis_off()
plt.show()
