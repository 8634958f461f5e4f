"""
Choosing the two thresholds
===========================

``high`` decides where edges start: a pixel whose gradient magnitude exceeds it is an edge.
``low`` decides how far they run: weaker pixels join an edge when they connect to one.
"""

import matplotlib.pyplot as plt
from skimage import data

import kestrix

image = data.camera()

# %%
# Raising ``high`` with ``low`` fixed drops whole edges that have no strong part;
# lowering ``low`` with ``high`` fixed lengthens the edges that remain.
pairs = [(20, 40), (20, 100), (20, 200), (50, 100), (80, 100), (100, 100)]

fig, axes = plt.subplots(2, 3, figsize=(10, 7))
for ax, (low, high) in zip(axes.flat, pairs):
    ax.imshow(kestrix.canny(image, low, high)[30:330, 120:420], cmap="gray")
    ax.set_title(f"low={low}, high={high}")
    ax.set_axis_off()
plt.show()

# %%
# A ratio of 2 to 3 between ``high`` and ``low`` is the usual start. The thresholds are in
# the units of the gradient magnitude: a step of height *h* gray levels between two flat
# regions gives about 4 *h*, so ``high=100`` finds steps of about 25 gray levels.
