"""
Beside scikit-image
===================

``skimage.feature.canny`` interpolates the magnitude between neighbours when it thins the
edges; ours compares with the nearest neighbours along one of four directions, as OpenCV
does. With matching smoothing and thresholds the two maps are close.
"""

import time

import matplotlib.pyplot as plt
import numpy as np
from skimage import data, feature

import kestrix

image = data.coffee()[..., 1]  # the green channel, uint8

# %%
# scikit-image's thresholds are in the dtype's units like ours; its default smoothing is
# ``sigma=1``, close to one pass of our 5 × 5 kernel.
start = time.perf_counter()
theirs = feature.canny(image, sigma=1.0, low_threshold=25, high_threshold=50)
middle = time.perf_counter()
ours = kestrix.canny(image, 25, 50) > 0
end = time.perf_counter()
print(f"skimage {1e3 * (middle - start):.1f} ms, kestrix {1e3 * (end - middle):.1f} ms")

# %%
# Where the two agree (white), only scikit-image has an edge (green) and only we have
# one (magenta).
both = np.zeros((*image.shape, 3), dtype=np.uint8)
both[ours & theirs] = (255, 255, 255)
both[theirs & ~ours] = (0, 200, 0)
both[ours & ~theirs] = (220, 0, 220)
print(f"{np.count_nonzero(ours & theirs) / max(np.count_nonzero(ours), 1):.0%} of our edge pixels are theirs too")

fig, ax = plt.subplots(figsize=(9, 6))
ax.imshow(both)
ax.set_axis_off()
plt.show()
