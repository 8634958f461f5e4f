"""
A big image in tiles with Dask
==============================

``kestrix.canny`` takes a Dask array as it takes a NumPy array, and gives exactly the
whole image's edges, whatever the chunks. Running the detector on each tile yourself with
``dask.array.map_overlap`` does not: hysteresis follows an edge as far as it goes, so a
tile's margin, however wide, can cut a chain that the whole image keeps.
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
whole = kestrix.canny(image, 15, 90)


def edges_of(block: np.ndarray) -> np.ndarray:
    return kestrix.canny(block, 15, 90, threads=1)


# %%
# Each tile by itself with a margin of 8 pixels, beside ``kestrix.canny`` on the Dask
# array; pixels that differ from the whole image's edges are red.
with dask.config.set(scheduler="threads"):
    results = {
        "map_overlap, margin 8": tiles.map_overlap(edges_of, depth=8, boundary="none", dtype=np.uint8).compute(),
        "kestrix.canny on the Dask array": kestrix.canny(tiles, 15, 90).compute(),
    }
fig, axes = plt.subplots(1, len(results), figsize=(10, 5))
for ax, (title, edges) in zip(axes, results.items()):
    differ = edges != whole
    print(f"{title}: {np.count_nonzero(differ)} of {whole.size} pixels differ from the whole image")
    picture = np.stack([edges] * 3, axis=-1)
    picture[differ] = (255, 0, 0)
    ax.imshow(picture)
    ax.set_title(f"{title}\ndiffering pixels (red): {np.count_nonzero(differ)}")
    ax.set_axis_off()
plt.show()
