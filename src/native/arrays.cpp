/*
 * Passes float tensors to Python as arrays and gives C++ code a view of Python images. adopt ties
 * the tensor's life to the array it returns; plane_of checks rank, element type, layout and size,
 * then hands on the array's own data pointer, so the array must outlive the plane.
 */
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "native/native.hpp"

namespace kestrix::native {

std::vector<py::ssize_t> shape_of(const FloatTensor& t) {
    return t.rank() > 0 ? std::vector<py::ssize_t>(t.dims(), t.dims() + t.rank()) : std::vector<py::ssize_t>{};
}

FloatArray adopt(FloatTensor&& tensor) {
    auto owner = std::make_unique<FloatTensor>(std::move(tensor));
    const std::vector<py::ssize_t> shape = shape_of(*owner);
    float* data = owner->data();
    // The array refers to this capsule, whose deleter frees the tensor with the last reference.
    // Until release() the unique_ptr still owns it, so a throw while the capsule is made leaks
    // nothing.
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
    // Testing each extent first keeps the product within py::ssize_t: 50000 x 50000 passes those
    // two tests, but its 2500000000 pixels exceed INT_MAX.
    if (rows > INT_MAX || cols > INT_MAX || rows * cols > INT_MAX) throw std::bad_array_new_length();
    return {static_cast<const T*>(image.data()), static_cast<int>(rows), static_cast<int>(cols)};
}

template vision::Plane<float> plane_of(const py::array&);
template vision::Plane<std::uint8_t> plane_of(const py::array&);
template vision::Plane<std::uint16_t> plane_of(const py::array&);

}  // namespace kestrix::native
