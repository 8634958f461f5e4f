"""The order of the gallery's examples: the reading order, not the alphabet."""

from __future__ import annotations

ORDER = [
    "plot_first_edges.py",
    "plot_thresholds.py",
    "plot_noise_and_blur.py",
    "plot_stages.py",
    "plot_compare_skimage.py",
    "plot_dask_tiles.py",
    # The options, in the order of the user guide's page.
    "plot_sigma.py",
    "plot_border.py",
    "plot_gradient.py",
    "plot_colour.py",
    "plot_mask.py",
    "plot_quantiles.py",
    "plot_dtypes.py",
]


class ReadingOrder:
    """Sort key for sphinx-gallery's ``within_subsection_order``; unlisted files go last."""

    def __init__(self, src_dir: str) -> None:
        self.src_dir = src_dir

    def __call__(self, filename: str) -> tuple[int, str]:
        return (ORDER.index(filename) if filename in ORDER else len(ORDER), filename)
