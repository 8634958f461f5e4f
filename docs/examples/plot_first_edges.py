"""
The edges of a photograph
=========================

Read a photograph's gray levels, find its edges with Canny's method and draw them over it.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data
from skimage.color import rgb2gray

import kestrix

# %%
# scikit-image's astronaut is a colour photograph; its gray levels as ``uint8`` are what
# ``kestrix.imread`` would give for the file.
image = (rgb2gray(data.astronaut()) * 255).round().astype(np.uint8)

# %%
# One call: thresholds 50 and 100 on the gradient magnitude, one pass of the 5 × 5 blur.
edges = kestrix.canny(image, 50, 100)
print(edges.dtype, edges.shape, f"{np.count_nonzero(edges) / edges.size:.1%} edge pixels")

# %%
# The edges in red over the photograph.
overlay = np.stack([image] * 3, axis=-1)
overlay[edges > 0] = (255, 0, 0)

fig, axes = plt.subplots(1, 2, figsize=(10, 5))
axes[0].imshow(image, cmap="gray")
axes[0].set_title("image")
axes[1].imshow(overlay)
axes[1].set_title("kestrix.canny(image, 50, 100)")
for ax in axes:
    ax.set_axis_off()
plt.show()
