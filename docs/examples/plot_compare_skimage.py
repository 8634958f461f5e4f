"""
Beside scikit-image
===================

``skimage.feature.canny`` interpolates the magnitude between neighbours when it thins the
edges; ours compares with the nearest neighbours along one of four directions, as OpenCV
does. With matching smoothing and thresholds the two maps are close.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data, feature

import kestrix

image = data.coffee()[..., 1]  # the green channel, uint8

# %%
# scikit-image's thresholds are in the dtype's units like ours; a Gaussian of
# ``sigma=1.4`` is close to one pass of our 5 × 5 kernel.
theirs = feature.canny(image, sigma=1.4, low_threshold=25, high_threshold=50)
ours = kestrix.canny(image, 25, 50) > 0

# %%
# Where the two agree (white), only scikit-image has an edge (green) and only we have
# one (magenta).
both = np.zeros((*image.shape, 3), dtype=np.uint8)
both[ours & theirs] = (255, 255, 255)
both[theirs & ~ours] = (0, 200, 0)
both[ours & ~theirs] = (220, 0, 220)
shared = np.count_nonzero(ours & theirs) / np.count_nonzero(ours)
print(f"{shared:.0%} of our edge pixels are edge pixels of theirs too")

fig, ax = plt.subplots(figsize=(9, 6))
ax.imshow(both)
ax.set_axis_off()
plt.show()
