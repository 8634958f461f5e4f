"""
The five stages, and stages mode
================================

The stage functions show what each step of stages mode does; ``mode="stages"`` runs all
five in one call and gives the same edges.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data

import kestrix

image = data.camera()

blurred = kestrix.gaussian_blur(image)             # 4 rows and columns smaller
magnitude = kestrix.sobel_operator(blurred)        # scaled so that its maximum is 255
thin = kestrix.non_max_suppression(magnitude)
classes = kestrix.double_threshold(thin, 20, 50)   # 0, 50 (weak), 255 (strong)
edges = kestrix.hysteresis(thin, 20, 50)

fig, axes = plt.subplots(2, 3, figsize=(10, 7))
pictures = [image, blurred, magnitude, thin, classes, edges]
titles = ["image", "gaussian_blur", "sobel_operator", "non_max_suppression", "double_threshold", "hysteresis"]
for ax, picture, title in zip(axes.flat, pictures, titles):
    ax.imshow(picture, cmap="gray")
    ax.set_title(title)
    ax.set_axis_off()
plt.show()

# %%
# The stages shrink the image (3 pixels on each side for one blur pass and the Sobel
# stage); stages mode frames the same edges back to the image's size with zeros.
one_call = kestrix.canny(image, 20, 50, mode="stages")
print("stages mode equals the five stages:", np.array_equal(one_call[3:-3, 3:-3], edges.astype(np.uint8)))

# %%
# Classic mode's thresholds are on the unscaled magnitude and its suppression follows the
# gradient's direction, so it needs other thresholds for a similar result.
fig, axes = plt.subplots(1, 2, figsize=(10, 5))
axes[0].imshow(one_call, cmap="gray")
axes[0].set_title('mode="stages", 20, 50')
axes[1].imshow(kestrix.canny(image, 50, 100), cmap="gray")
axes[1].set_title('mode="classic", 50, 100')
for ax in axes:
    ax.set_axis_off()
plt.show()
