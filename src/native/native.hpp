// The package's native module kestrix._native: NumPy arrays in and out of the library's
// routines. Every function checks and reads its arguments with the interpreter lock
// held, releases the lock while the C++ work runs (without_interpreter_lock), and takes
// it back before a Python object is made or released. The Python package checks arguments and converts dtypes
// before it calls in; the checks here only keep the C++ side sound.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "native/interpreter_lock.hpp"
#include "tensor/tensor.hpp"
#include "vision/image_view.hpp"

namespace kestrix::native {

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;
using FloatArray = py::array_t<float, py::array::c_style>;

void register_arrays(py::module_& m);  // to_numpy, from_numpy
void register_files(py::module_& m);   // decode, encode
void register_stages(py::module_& m);  // the five stages
void register_canny(py::module_& m);   // canny

// A new array that takes over the tensor's elements, shaped as its extents.
FloatArray adopt(FloatTensor&& tensor);

// The elements of a C-contiguous 2-D array, borrowed; throws std::invalid_argument when
// the array is not 2-D or too large for the library's extents.
template <typename T>
vision::Plane<T> plane_of(const py::array& image);

}  // namespace kestrix::native
