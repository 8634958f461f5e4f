#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/stl.h>

#include "native/native.hpp"
#include "imageio/image_files.hpp"

namespace kestrix::native {

namespace {

// The decoded matrix becomes the array's memory; the array keeps the matrix alive.
template <typename T>
py::array adopt_mat(cv::Mat&& image) {
    auto owner = std::make_unique<cv::Mat>(std::move(image));
    std::vector<py::ssize_t> shape{owner->rows, owner->cols};
    std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(owner->step[0]),
                                     static_cast<py::ssize_t>(owner->elemSize())};
    if (owner->channels() > 1) {
        shape.push_back(owner->channels());
        strides.push_back(sizeof(T));
    }
    const T* data = owner->ptr<T>();
    py::capsule base(owner.get(), [](void* p) noexcept { delete static_cast<cv::Mat*>(p); });
    owner.release();
    return py::array_t<T>(shape, strides, data, base);
}

py::array decode(const py::bytes& data, bool color) {
    // The bytes object is immutable and the caller holds it, so its buffer outlives the call.
    const std::string_view bytes = data;
    cv::Mat image = without_interpreter_lock([&] {
        return vision::decode_image(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), color);
    });
    switch (image.depth()) {
        case CV_16U: return adopt_mat<std::uint16_t>(std::move(image));
        case CV_32F: return adopt_mat<float>(std::move(image));
        default: return adopt_mat<std::uint8_t>(std::move(image));
    }
}

template <typename T>
cv::Mat mat_of(const py::array& image, int depth) {
    if (!py::isinstance<py::array_t<T>>(image) || !(image.flags() & py::array::c_style))
        throw std::invalid_argument("the image must be a C-contiguous array of its element type");
    const py::ssize_t channels = image.ndim() == 3 ? image.shape(2) : 1;
    if (image.ndim() < 2 || image.ndim() > 3 || channels < 1 || channels > 4)
        throw std::invalid_argument("the image must be 2-D, or 3-D with up to four channels");
    if (image.shape(0) > INT_MAX || image.shape(1) > INT_MAX) throw std::bad_array_new_length();
    // OpenCV only reads the pixels while encoding.
    return cv::Mat(static_cast<int>(image.shape(0)), static_cast<int>(image.shape(1)),
                   CV_MAKETYPE(depth, static_cast<int>(channels)), const_cast<void*>(image.data()));
}

py::bytes encode(const std::string& extension, const py::array& image, const std::vector<int>& parameters) {
    const cv::Mat mat = py::isinstance<py::array_t<std::uint16_t>>(image) ? mat_of<std::uint16_t>(image, CV_16U)
                                                                            : mat_of<std::uint8_t>(image, CV_8U);
    const std::vector<unsigned char> bytes =
        without_interpreter_lock([&] { return vision::encode_image(extension, mat, parameters); });
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

void register_files(py::module_& m) {
    m.def("decode", &decode, py::arg("data"), py::arg("color"),
          "The bytes of an image file decoded as a uint8, uint16 or float32 array: 2-D gray, or "
          "(rows, cols, 3) RGB when color is true.");
    m.def("encode", &encode, py::arg("extension"), py::arg("image"), py::arg("parameters"),
          "A C-contiguous uint8 or uint16 array, 2-D gray or (rows, cols, 3 or 4) RGB(A), encoded as "
          "the bytes of an image file.");
}

}  // namespace kestrix::native
