"""
A big image in tiles with Dask
==============================

``dask.array.map_overlap`` runs the detector on each tile with a margin of its
neighbours. The filters need only a few pixels of margin; hysteresis follows edges as far
as they go, so a wider margin keeps more chains whole.
"""

import dask
import dask.array as da
import matplotlib.pyplot as plt
import numpy as np
from skimage import data

import kestrix

# %%
# A stand-in for an image too big for memory: the camera photograph in 128 × 128 tiles.
# From a zarr store or a tiled TIFF it would be ``da.from_zarr(...)``.
image = data.camera()
tiles = da.from_array(image, chunks=(128, 128))
whole = kestrix.canny(image, 50, 100)


def edges_of(block: np.ndarray) -> np.ndarray:
    return kestrix.canny(block, 50, 100, threads=1)


# %%
# Each tile with margins of 4, 16 and 64 pixels, beside the whole image's edges.
margins = [4, 16, 64]
fig, axes = plt.subplots(1, len(margins), figsize=(12, 4.5))
with dask.config.set(scheduler="threads"):
    for ax, depth in zip(axes, margins):
        tiled = tiles.map_overlap(edges_of, depth=depth, boundary="none", dtype=np.uint8).compute()
        differ = tiled != whole
        print(f"margin {depth:2}: {np.count_nonzero(differ)} of {whole.size} pixels differ from the whole image")
        picture = np.stack([tiled] * 3, axis=-1)
        picture[differ] = (255, 0, 0)
        ax.imshow(picture)
        ax.set_title(f"margin {depth}: differing pixels (red): {np.count_nonzero(differ)}")
        ax.set_axis_off()
plt.show()
