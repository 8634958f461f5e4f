// The detector's arguments as kestrix._native takes them (canny.cpp, and chunks.cpp for
// Dask's chunks): the image read in place and the mask (the options: canny_options.hpp).
#pragma once

#include <cstdint>
#include <optional>

#include "native/native.hpp"
#include "canny/canny.hpp"

namespace kestrix::native {

// The bytes of a bool or uint8 C-contiguous mask of the image's rows and columns; null for None.
const std::uint8_t* canny_mask(const std::optional<py::array>& mask, const py::array& image);

// A gray (H, W) or interleaved colour (H, W, 3 | 4) C-contiguous array of T, read in place.
template <typename T>
vision::CannyImage<T> canny_image(const py::array& image, const std::uint8_t* mask);

// work(pixels) with the image as a CannyImage of its element type: uint8, uint16 or float32.
template <typename Work>
void with_canny_image(const py::array& image, const std::uint8_t* mask, Work work) {
    if (image.ndim() != 2 && image.ndim() != 3) throw std::invalid_argument("the image must be 2-D or 3-D");
    if (py::isinstance<py::array_t<std::uint8_t>>(image))
        work(canny_image<std::uint8_t>(image, mask));
    else if (py::isinstance<py::array_t<std::uint16_t>>(image))
        work(canny_image<std::uint16_t>(image, mask));
    else
        work(canny_image<float>(image, mask));
}

}  // namespace kestrix::native
