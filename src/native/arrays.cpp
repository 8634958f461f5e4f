#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "native/native.hpp"

namespace kestrix::native {

namespace {

std::vector<py::ssize_t> shape_of(const FloatTensor& t) {
    return t.rank() > 0 ? std::vector<py::ssize_t>(t.dims(), t.dims() + t.rank()) : std::vector<py::ssize_t>{};
}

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

FloatArray adopt(FloatTensor&& tensor) {
    auto owner = std::make_unique<FloatTensor>(std::move(tensor));
    const std::vector<py::ssize_t> shape = shape_of(*owner);
    float* data = owner->data();
    py::capsule base(owner.get(), [](void* p) noexcept { delete static_cast<FloatTensor*>(p); });
    owner.release();  // the capsule owns it now
    return FloatArray(shape, data, base);
}

template <typename T>
vision::Plane<T> plane_of(const py::array& image) {
    if (image.ndim() != 2) throw std::invalid_argument("the image must be 2-D");
    if (!py::isinstance<py::array_t<T>>(image) || !(image.flags() & py::array::c_style))
        throw std::invalid_argument("the image must be a C-contiguous array of its element type");
    const py::ssize_t rows = image.shape(0), cols = image.shape(1);
    if (rows > INT_MAX || cols > INT_MAX || rows * cols > INT_MAX) throw std::bad_array_new_length();
    return {static_cast<const T*>(image.data()), static_cast<int>(rows), static_cast<int>(cols)};
}

template vision::Plane<float> plane_of(const py::array&);
template vision::Plane<std::uint8_t> plane_of(const py::array&);
template vision::Plane<std::uint16_t> plane_of(const py::array&);

void register_arrays(py::module_& m) {
    m.def("to_numpy", &to_numpy, py::arg("tensor"), "The tensor's elements as a new float32 array.");
    m.def("from_numpy", &from_numpy, py::arg("array").noconvert(),
          "A new tensor holding the elements of a C-contiguous float32 array.");
}

}  // namespace kestrix::native
