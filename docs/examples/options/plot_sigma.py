"""
Smoothing with ``sigma``
========================

``sigma`` smooths with a Gaussian of that standard deviation instead of the 5 × 5 passes
of ``blur``: larger values keep only the coarse outlines.
"""

import matplotlib.pyplot as plt
from skimage import data

import kestrix

image = data.chelsea()[..., 0]
sigmas = [0.0, 1.0, 2.0, 4.0]

fig, axes = plt.subplots(1, len(sigmas), figsize=(14, 3.5))
for ax, sigma in zip(axes, sigmas):
    ax.imshow(kestrix.canny(image, 20, 40, sigma=sigma), cmap="gray")
    ax.set_title(f"sigma={sigma}")
    ax.set_axis_off()
plt.show()
