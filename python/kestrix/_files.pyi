"""Image files of the kestrix package; use kestrix.imread and kestrix.imwrite instead."""

import numpy as np
import numpy.typing as npt

def decode(data: bytes, color: bool) -> npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32]: ...
def encode(extension: str, image: npt.NDArray[np.uint8] | npt.NDArray[np.uint16], parameters: list[int]) -> bytes: ...
def extent(data: bytes) -> tuple[int, int] | None: ...

class Image:
    @property
    def shape(self) -> tuple[int, int] | tuple[int, int, int]: ...
    @property
    def size(self) -> int: ...
    @property
    def dtype(self) -> str: ...

def decode_image(data: bytes, color: bool) -> Image: ...
def edges_png(
    image: Image,
    low: float,
    high: float,
    *,
    blur: int,
    sigma: float,
    border: str,
    norm: str,
    aperture: int,
    quantiles: bool,
    stages: bool,
    threads: int,
    parameters: list[int],
) -> bytes: ...
