/*
 * Offers the edge detector to Python as a function on numpy arrays. canny builds the options,
 * checks the image's rank and the mask and allocates the result while it holds the interpreter
 * lock. with_canny_image then picks the element type, and the detector runs without the lock on
 * plain pointers. Image and mask are read in place, so their arrays must stay alive and unchanged
 * until it returns.
 */
#include <climits>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/stl.h>

#include "canny/canny.hpp"
#include "native/canny_arguments.hpp"
#include "native/canny_options.hpp"
#include "native/native.hpp"

namespace kestrix::native {

// Needs an image of rank 2 or 3, which with_canny_image tests before it comes here.
template <typename T>
vision::CannyImage<T> canny_image(const py::array& image, const std::uint8_t* mask) {
    // isinstance compares the element type and converts nothing. with_canny_image sends whatever
    // is neither uint8 nor uint16 to the float version, so a float64 image is refused here.
    if (!py::isinstance<py::array_t<T>>(image) || !(image.flags() & py::array::c_style))
        throw std::invalid_argument("the image must be a C-contiguous array of its element type");
    const py::ssize_t rows = image.shape(0), cols = image.shape(1), channels = image.ndim() == 3 ? image.shape(2) : 1;
    if (rows > INT_MAX || cols > INT_MAX || rows * cols > INT_MAX / channels) throw std::bad_array_new_length();
    return {static_cast<const T*>(image.data()), static_cast<int>(rows), static_cast<int>(cols),
            static_cast<int>(channels), mask};
}

// The template's body is in this file alone, so with_canny_image can link only with the element
// types instantiated here.
template vision::CannyImage<std::uint8_t> canny_image(const py::array&, const std::uint8_t*);
template vision::CannyImage<std::uint16_t> canny_image(const py::array&, const std::uint8_t*);
template vision::CannyImage<float> canny_image(const py::array&, const std::uint8_t*);

const std::uint8_t* canny_mask(const std::optional<py::array>& mask, const py::array& image) {
    if (!mask) return nullptr;
    // Both types store one byte per element, so either can be read through the same uint8 pointer.
    if (!py::isinstance<py::array_t<std::uint8_t>>(*mask) && !py::isinstance<py::array_t<bool>>(*mask))
        throw std::invalid_argument("the mask must be a bool or uint8 array");
    // The ranks are tested before the extents, because shape() throws an index error of its own
    // for an axis that does not exist.
    if (mask->ndim() != 2 || image.ndim() < 2 || mask->shape(0) != image.shape(0) ||
        mask->shape(1) != image.shape(1) || !(mask->flags() & py::array::c_style))
        throw std::invalid_argument("the mask must be a C-contiguous array of the image's rows and columns");
    return static_cast<const std::uint8_t*>(mask->data());
}

namespace {

py::array_t<std::uint8_t> canny(const py::array& image, double low, double high, int blur, double sigma,
                                const std::string& border, const std::string& norm, int aperture,
                                const std::optional<py::array>& mask, bool quantiles, bool stages, int threads) {
    const vision::CannyOptions options =
        canny_options(low, high, blur, sigma, border, norm, aperture, quantiles, stages);
    // with_canny_image makes the same test, but the mask check and the result's shape below
    // already need the second axis.
    if (image.ndim() != 2 && image.ndim() != 3) throw std::invalid_argument("the image must be 2-D or 3-D");
    const std::uint8_t* mask_data = canny_mask(mask, image);
    py::array_t<std::uint8_t> edges({image.shape(0), image.shape(1)});
    std::uint8_t* out = edges.mutable_data();
    with_canny_image(image, mask_data, [&](auto pixels) {
        // Nothing in here may touch a Python object; the output pointer was therefore taken
        // beforehand.
        without_interpreter_lock([&] { vision::canny(pixels, options, out, threads); });
    });
    return edges;
}

}  // namespace

void register_canny(py::module_& m) {
    // The arguments have names but no defaults, so the Python caller must pass each one.
    m.def("canny", &canny, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur"), py::arg("sigma"),
          py::arg("border"), py::arg("norm"), py::arg("aperture"), py::arg("mask"), py::arg("quantiles"),
          py::arg("stages"), py::arg("threads"),
          "The edge map (uint8, 0 or 255) of a C-contiguous uint8, uint16 or float32 image, gray (H, W) or "
          "colour (H, W, 3 | 4); sigma < 0: blur passes; mask None or a bool or uint8 (H, W) array.");
}

}  // namespace kestrix::native
