#include <string>

#include "bindings/registration.hpp"
#include "imageio/image_io.hpp"

namespace kestrix::bindings {

namespace {

FloatTensor imread(const std::string& path) {
    if (path.empty()) throw std::runtime_error("imread: path is empty");
    // OpenCV takes a C string: a null byte would silently open a shorter, other path.
    if (path.find('\0') != std::string::npos) throw std::runtime_error("imread: path contains a null byte");
    return imageio::read_gray(path);
}

void imshow(const FloatTensor& t, const std::string& title, int delay_ms) {
    imageio::show_tensor(t, title, delay_ms);
}

}  // namespace

void register_image_io(py::module_& m) {
    m.def("imread", &imread, py::arg("path"), "Read an image as grayscale Tensor<float>.");
    m.def("imshow", &imshow, py::arg("tensor"), py::arg("title") = "Varnock", py::arg("delay_ms") = 0,
          "Show a tensor in an OpenCV window.");
}

}  // namespace kestrix::bindings
