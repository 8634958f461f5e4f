#include <climits>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/stl.h>

#include "native/native.hpp"
#include "canny/canny.hpp"

namespace kestrix::native {

namespace {

// A gray (H, W) or interleaved colour (H, W, 3 | 4) C-contiguous array, read in place.
template <typename T>
vision::CannyImage<T> image_of(const py::array& image, const std::uint8_t* mask) {
    if (!py::isinstance<py::array_t<T>>(image) || !(image.flags() & py::array::c_style))
        throw std::invalid_argument("the image must be a C-contiguous array of its element type");
    const py::ssize_t rows = image.shape(0), cols = image.shape(1), channels = image.ndim() == 3 ? image.shape(2) : 1;
    if (rows > INT_MAX || cols > INT_MAX || rows * cols > INT_MAX / channels) throw std::bad_array_new_length();
    return {static_cast<const T*>(image.data()), static_cast<int>(rows), static_cast<int>(cols),
            static_cast<int>(channels), mask};
}

template <typename T>
void detect(const py::array& image, const std::uint8_t* mask, const vision::CannyOptions& options,
            std::uint8_t* edges, int threads) {
    const vision::CannyImage<T> pixels = image_of<T>(image, mask);
    without_interpreter_lock([&] { vision::canny(pixels, options, edges, threads); });
}

template <typename Enum, std::size_t N>
Enum named(const std::string& name, const char* what, const char* const (&names)[N]) {
    for (std::size_t n = 0; n < N; ++n)
        if (name == names[n]) return static_cast<Enum>(n);
    throw std::invalid_argument(std::string("unknown ") + what + " '" + name + "'");
}

py::array_t<std::uint8_t> canny(const py::array& image, double low, double high, int blur, double sigma,
                                const std::string& border, const std::string& norm, int aperture,
                                const std::optional<py::array>& mask, bool quantiles, bool stages, int threads) {
    static const char* const borders[] = {"nearest", "mirror", "reflect", "constant", "valid"};
    static const char* const norms[] = {"L2", "L1"};
    vision::CannyOptions options{low, high, blur, stages ? vision::CannyMode::stages : vision::CannyMode::classic};
    options.sigma = sigma;
    options.border = named<vision::CannyBorder>(border, "border", borders);
    options.norm = named<vision::CannyNorm>(norm, "norm", norms);
    options.aperture = aperture;
    options.quantiles = quantiles;
    if (image.ndim() != 2 && image.ndim() != 3) throw std::invalid_argument("the image must be 2-D or 3-D");
    const std::uint8_t* mask_data = nullptr;
    if (mask) {
        if (!py::isinstance<py::array_t<std::uint8_t>>(*mask) && !py::isinstance<py::array_t<bool>>(*mask))
            throw std::invalid_argument("the mask must be a bool or uint8 array");
        if (mask->ndim() != 2 || mask->shape(0) != image.shape(0) || mask->shape(1) != image.shape(1) ||
            !(mask->flags() & py::array::c_style))
            throw std::invalid_argument("the mask must be a C-contiguous array of the image's rows and columns");
        mask_data = static_cast<const std::uint8_t*>(mask->data());
    }
    py::array_t<std::uint8_t> edges({image.shape(0), image.shape(1)});
    std::uint8_t* out = edges.mutable_data();
    if (py::isinstance<py::array_t<std::uint8_t>>(image))
        detect<std::uint8_t>(image, mask_data, options, out, threads);
    else if (py::isinstance<py::array_t<std::uint16_t>>(image))
        detect<std::uint16_t>(image, mask_data, options, out, threads);
    else
        detect<float>(image, mask_data, options, out, threads);
    return edges;
}

}  // namespace

void register_canny(py::module_& m) {
    m.def("canny", &canny, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur"), py::arg("sigma"),
          py::arg("border"), py::arg("norm"), py::arg("aperture"), py::arg("mask"), py::arg("quantiles"),
          py::arg("stages"), py::arg("threads"),
          "The edge map (uint8, 0 or 255) of a C-contiguous uint8, uint16 or float32 image, gray (H, W) or "
          "colour (H, W, 3 | 4); sigma < 0: blur passes; mask None or a bool or uint8 (H, W) array.");
}

}  // namespace kestrix::native
