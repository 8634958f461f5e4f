"""Native routines of the kestrix package; use the functions of kestrix instead."""

import numpy as np
import numpy.typing as npt

def gaussian_blur(image: npt.NDArray[np.float32], times: int) -> npt.NDArray[np.float32]: ...
def sobel_operator(image: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]: ...
def non_max_suppression(image: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]: ...
def double_threshold(image: npt.NDArray[np.float32], low: float, high: float) -> npt.NDArray[np.float32]: ...
def hysteresis(image: npt.NDArray[np.float32], low: float, high: float) -> npt.NDArray[np.float32]: ...
def canny(
    image: npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32],
    low: float,
    high: float,
    blur: int,
    sigma: float,
    border: str,
    norm: str,
    aperture: int,
    mask: npt.NDArray[np.bool_] | None,
    quantiles: bool,
    stages: bool,
    threads: int,
) -> npt.NDArray[np.uint8]: ...
def block_summary(
    block: npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32],
    mask: npt.NDArray[np.bool_] | None,
    origin: tuple[int, int],
    image_shape: tuple[int, int],
    rows: tuple[int, int],
    cols: tuple[int, int],
    low: float,
    high: float,
    blur: int,
    sigma: float,
    border: str,
    norm: str,
    aperture: int,
    stages: bool,
    extremes: tuple[int, float],
    threads: int,
) -> tuple[
    npt.NDArray[np.uint8],
    npt.NDArray[np.uint8],
    tuple[npt.NDArray[np.int32], ...],
    tuple[npt.NDArray[np.bool_], ...],
]: ...
def chunk_edges(
    weak: npt.NDArray[np.uint8], known: npt.NDArray[np.uint8], rows: int, cols: int, joined: list[int]
) -> npt.NDArray[np.uint8]: ...
def block_counts(
    block: npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32],
    mask: npt.NDArray[np.bool_] | None,
    origin: tuple[int, int],
    image_shape: tuple[int, int],
    rows: tuple[int, int],
    cols: tuple[int, int],
    blur: int,
    sigma: float,
    border: str,
    norm: str,
    aperture: int,
    bins: list[int],
) -> npt.NDArray[np.uint32]: ...
def block_extremes(
    block: npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32],
    origin: tuple[int, int],
    image_shape: tuple[int, int],
    rows: tuple[int, int],
    cols: tuple[int, int],
    blur: int,
) -> tuple[int, float]: ...
