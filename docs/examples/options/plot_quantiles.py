"""
Thresholds as quantiles
=======================

With ``quantiles=True`` the thresholds are quantiles of the gradient magnitudes, so the
same call finds comparable edges in a dim and a bright exposure of the same scene, where
fixed thresholds do not.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data

import kestrix

bright = data.camera()
dim = (bright // 4).astype(np.uint8)

fig, axes = plt.subplots(2, 2, figsize=(9, 9))
for row, (name, image) in enumerate([("bright", bright), ("dim", dim)]):
    axes[row, 0].imshow(kestrix.canny(image, 50, 100), cmap="gray")
    axes[row, 0].set_title(f"{name}: 50, 100")
    axes[row, 1].imshow(kestrix.canny(image, 0.85, 0.95, quantiles=True), cmap="gray")
    axes[row, 1].set_title(f"{name}: quantiles 0.85, 0.95")
for ax in axes.flat:
    ax.set_axis_off()
plt.show()
