"""Tensor conversions of the kestrix package; use kestrix.to_numpy and kestrix.from_numpy instead."""

import numpy as np
import numpy.typing as npt

import _kestrix

def to_numpy(tensor: _kestrix.Tensor) -> npt.NDArray[np.float32]: ...
def from_numpy(array: npt.NDArray[np.float32]) -> _kestrix.Tensor: ...
