"""Image files of the kestrix package; use kestrix.imread and kestrix.imwrite instead."""

import numpy as np
import numpy.typing as npt

def decode(data: bytes, color: bool) -> npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32]: ...
def encode(extension: str, image: npt.NDArray[np.uint8] | npt.NDArray[np.uint16], parameters: list[int]) -> bytes: ...
