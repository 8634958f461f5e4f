"""
Noise and the blur
==================

Sensor noise makes short, scattered edges. Each pass of the 5 × 5 blur (``blur``) smooths
it away before the gradient, at the price of fine detail.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data

import kestrix

rng = np.random.default_rng(0)
clean = data.coins().astype(np.float32)
noisy = np.clip(clean + rng.normal(0, 12, clean.shape), 0, 255).astype(np.uint8)

# %%
# The same thresholds with 0 to 3 passes of the blur.
fig, axes = plt.subplots(2, 3, figsize=(11, 6))
axes[0, 0].imshow(noisy, cmap="gray")
axes[0, 0].set_title("noisy coins")
for ax, passes in zip(axes.flat[1:], [0, 1, 2, 3, 4]):
    edges = kestrix.canny(noisy, 60, 120, blur=passes)
    ax.imshow(edges, cmap="gray")
    ax.set_title(f"blur={passes}: {np.count_nonzero(edges)} edge pixels")
for ax in axes.flat:
    ax.set_axis_off()
plt.show()
