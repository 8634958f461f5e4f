"""
8-bit, 16-bit and float data
============================

The thresholds are in the units of the image. Left out, they default to 0.1 and 0.2 of the
dtype's range (of 1.0 for float), so the same picture gives the same edges as ``uint8``,
``uint16`` and ``float``.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data

import kestrix

u8 = data.camera()
versions = {"uint8": u8, "uint16": u8.astype(np.uint16) * 257, "float64": u8 / 255.0}

fig, axes = plt.subplots(1, 3, figsize=(12, 4.3))
for ax, (name, image) in zip(axes, versions.items()):
    edges = kestrix.canny(image)
    ax.imshow(edges, cmap="gray")
    ax.set_title(f"{name}: {np.count_nonzero(edges)} edge pixels")
    ax.set_axis_off()
plt.show()
