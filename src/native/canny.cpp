#include <cstdint>
#include <stdexcept>

#include "native/native.hpp"
#include "vision/canny.hpp"

namespace kestrix::native {

namespace {

template <typename T>
void detect(const py::array& image, const vision::CannyOptions& options, std::uint8_t* edges, int threads) {
    const vision::Plane<T> plane = plane_of<T>(image);
    without_interpreter_lock([&] { vision::canny(plane, options, edges, threads); });
}

py::array_t<std::uint8_t> canny(const py::array& image, float low, float high, int blur, bool stages, int threads) {
    const vision::CannyOptions options{low, high, blur, stages ? vision::CannyMode::stages : vision::CannyMode::classic};
    if (image.ndim() != 2) throw std::invalid_argument("the image must be 2-D");
    py::array_t<std::uint8_t> edges({image.shape(0), image.shape(1)});
    std::uint8_t* out = edges.mutable_data();
    if (py::isinstance<py::array_t<std::uint8_t>>(image))
        detect<std::uint8_t>(image, options, out, threads);
    else if (py::isinstance<py::array_t<std::uint16_t>>(image))
        detect<std::uint16_t>(image, options, out, threads);
    else
        detect<float>(image, options, out, threads);
    return edges;
}

}  // namespace

void register_canny(py::module_& m) {
    m.def("canny", &canny, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur"), py::arg("stages"),
          py::arg("threads"), "The edge map (uint8, 0 or 255) of a C-contiguous uint8, uint16 or float32 image.");
}

}  // namespace kestrix::native
