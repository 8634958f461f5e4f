"""
The frame: ``border``
=====================

How the filters see the pixels beyond the image decides what happens along its frame.
``"constant"`` pads with zeros, so a bright picture gets an edge all around; the others
continue the picture and find none; ``"valid"`` leaves a frame of zeros.
"""

import matplotlib.pyplot as plt
from skimage import data

import kestrix

image = data.moon()[:160, :160]
borders = ["nearest", "mirror", "reflect", "constant", "valid"]

fig, axes = plt.subplots(1, len(borders), figsize=(15, 3.4))
for ax, border in zip(axes, borders):
    ax.imshow(kestrix.canny(image, 20, 40, border=border), cmap="gray")
    ax.set_title(f'border="{border}"')
    ax.set_axis_off()
plt.show()
