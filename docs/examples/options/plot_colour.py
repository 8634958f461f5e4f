"""
Colour images
=============

A colour image is smoothed channel by channel and each pixel takes the gradient of its
strongest channel, so edges between colours of equal brightness are found, which a gray
conversion loses.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data
from skimage.color import rgb2gray

import kestrix

rgb = data.astronaut()
gray = (rgb2gray(rgb) * 255).round().astype(np.uint8)

fig, axes = plt.subplots(1, 3, figsize=(14, 5))
axes[0].imshow(rgb)
axes[0].set_title("image")
axes[1].imshow(kestrix.canny(gray, 50, 100), cmap="gray")
axes[1].set_title("gray levels")
axes[2].imshow(kestrix.canny(rgb, 50, 100), cmap="gray")
axes[2].set_title("colour")
for ax in axes:
    ax.set_axis_off()
plt.show()
