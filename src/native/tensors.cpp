// kestrix._tensors: NumPy arrays to and from _kestrix.Tensor. The only native module of the
// package that needs _kestrix (a CPython 3.13 module), so it is built for 3.13 alone and
// loaded on the first call of to_numpy or from_numpy.
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "native/native.hpp"

namespace kestrix::native {

namespace {

py::array_t<float> to_numpy(const FloatTensor& t) {
    if (t.rank() < 0) throw std::invalid_argument("the tensor is null (it has been moved from)");
    py::array_t<float> result(shape_of(t));
    float* out = result.mutable_data();
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(t.length());
    without_interpreter_lock([&] { std::memcpy(out, t.data(), bytes); });
    return result;
}

FloatTensor from_numpy(const FloatArray& array) {
    std::vector<int> dims;
    for (py::ssize_t a = 0; a < array.ndim(); ++a) {
        const py::ssize_t extent = array.shape(a);
        if (extent <= 0) throw std::invalid_argument("every extent must be positive");
        if (extent > INT_MAX) throw std::bad_array_new_length();
        dims.push_back(static_cast<int>(extent));
    }
    const int rank = static_cast<int>(dims.size());
    // Only a rank-2 tensor can be made without clearing it first; every element is set below.
    FloatTensor t = rank == 2 ? FloatTensor::uninitialized(dims[0], dims[1]) : FloatTensor(rank, dims.data());
    const float* in = array.data();
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(t.length());
    without_interpreter_lock([&] { std::memcpy(t.data(), in, bytes); });
    return t;
}

}  // namespace

}  // namespace kestrix::native

PYBIND11_MODULE(_tensors, m) {
    using namespace kestrix::native;
    m.doc() = "Tensor conversions of the kestrix package; use kestrix.to_numpy and kestrix.from_numpy instead.";
    // Tensors cross between the two modules as one type, registered by _kestrix.
    py::module_::import("_kestrix");
    m.def("to_numpy", &to_numpy, py::arg("tensor"), "The tensor's elements as a new float32 array.");
    m.def("from_numpy", &from_numpy, py::arg("array").noconvert(),
          "A new tensor holding the elements of a C-contiguous float32 array.");
}
