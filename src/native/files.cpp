#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "native/native.hpp"
#include "vision/image_files.hpp"

namespace kestrix::native {

namespace {

// The decoded matrix becomes the array's memory; the array keeps the matrix alive.
template <typename T>
py::array adopt_mat(cv::Mat&& image) {
    auto owner = std::make_unique<cv::Mat>(std::move(image));
    const std::vector<py::ssize_t> shape{owner->rows, owner->cols};
    const std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(owner->step[0]), sizeof(T)};
    const T* data = owner->ptr<T>();
    py::capsule base(owner.get(), [](void* p) noexcept { delete static_cast<cv::Mat*>(p); });
    owner.release();
    return py::array_t<T>(shape, strides, data, base);
}

py::array imread(const py::bytes& path) {
    std::string name = path;
    cv::Mat image = without_interpreter_lock([&] { return vision::read_image(name); });
    if (image.depth() == CV_16U) return adopt_mat<std::uint16_t>(std::move(image));
    return adopt_mat<std::uint8_t>(std::move(image));
}

template <typename T>
cv::Mat mat_of(const py::array& image, int type) {
    const vision::Plane<T> plane = plane_of<T>(image);
    // OpenCV only reads the pixels while encoding.
    return cv::Mat(plane.rows, plane.cols, type, const_cast<T*>(plane.data));
}

py::bytes encode(const std::string& extension, const py::array& image, const std::vector<int>& parameters) {
    const cv::Mat mat = py::isinstance<py::array_t<std::uint16_t>>(image) ? mat_of<std::uint16_t>(image, CV_16UC1)
                                                                            : mat_of<std::uint8_t>(image, CV_8UC1);
    const std::vector<unsigned char> bytes =
        without_interpreter_lock([&] { return vision::encode_image(extension, mat, parameters); });
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

void register_files(py::module_& m) {
    m.def("imread", &imread, py::arg("path"), "The image file at a file-system path as a 2-D uint8 or uint16 array.");
    m.def("encode", &encode, py::arg("extension"), py::arg("image"), py::arg("parameters"),
          "A 2-D C-contiguous uint8 or uint16 array encoded as the bytes of an image file.");
}

}  // namespace kestrix::native
