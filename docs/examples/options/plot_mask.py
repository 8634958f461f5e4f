"""
A field of view: ``mask``
=========================

A fundus photograph is a bright disc on black. Without a mask the rim of the disc is the
strongest edge in the picture; with the disc as ``mask`` only the edges inside remain.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data

import kestrix

image = data.retina()[..., 1]           # the green channel, where the vessels stand out
field = image > 10                      # the disc: everything brighter than the black surround

fig, axes = plt.subplots(1, 3, figsize=(14, 5))
axes[0].imshow(image, cmap="gray")
axes[0].set_title("image")
axes[1].imshow(kestrix.canny(image, 8, 16, sigma=2), cmap="gray")
axes[1].set_title("no mask")
axes[2].imshow(kestrix.canny(image, 8, 16, sigma=2, mask=field), cmap="gray")
axes[2].set_title("mask=field")
for ax in axes:
    ax.set_axis_off()
plt.show()

print(f"the field of view covers {np.count_nonzero(field) / field.size:.0%} of the image")
