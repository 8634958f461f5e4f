// The package's native modules, NumPy arrays in and out of the library's routines, split by
// what they load: kestrix._native (the stages and the detector: the library alone),
// kestrix._files (image files, through the OpenCV bridge) and kestrix._tensors (to and from
// _kestrix.Tensor, which imports _kestrix). `import kestrix` loads only the first; these
// helpers are shared by all three. Every function checks and reads its arguments with the interpreter lock
// held, releases the lock while the C++ work runs (without_interpreter_lock), and takes
// it back before a Python object is made or released. The Python package checks arguments and converts dtypes
// before it calls in; the checks here only keep the C++ side sound.
#pragma once

#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "native/interpreter_lock.hpp"
#include "tensor/tensor.hpp"
#include "stages/image_view.hpp"

namespace kestrix::native {

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;
using FloatArray = py::array_t<float, py::array::c_style>;

void register_files(py::module_& m);   // decode, encode (kestrix._files)
void register_stages(py::module_& m);  // the five stages (kestrix._native)
void register_canny(py::module_& m);   // canny (kestrix._native)

// The extents of a tensor as an array shape; empty for a scalar.
std::vector<py::ssize_t> shape_of(const FloatTensor& tensor);

// A new array that takes over the tensor's elements, shaped as its extents.
FloatArray adopt(FloatTensor&& tensor);

// The elements of a C-contiguous 2-D array, borrowed; throws std::invalid_argument when
// the array is not 2-D or too large for the library's extents.
template <typename T>
vision::Plane<T> plane_of(const py::array& image);

}  // namespace kestrix::native
