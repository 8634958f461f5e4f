// The detector a block at a time, for kestrix.canny on Dask arrays (python/kestrix/
// _chunked.py): a chunk's classes before hysteresis, the counts of its magnitudes for the
// quantiles and, in stages mode, its extremes, each from the chunk with a halo around it.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "native/canny_arguments.hpp"
#include "native/native.hpp"
#include "canny/canny_classes.hpp"

namespace kestrix::native {

namespace {

using Span = std::array<int, 2>;  // (first, end)

// The block's top-left pixel in the image, the image's extents, and the piece's rows and
// columns in the block.
vision::CannyBlock place_of(Span origin, Span image_shape, Span rows, Span cols) {
    return {origin[0], origin[1], image_shape[0], image_shape[1], rows[0], rows[1], cols[0], cols[1]};
}

py::array_t<std::uint8_t> block_classes(const py::array& block, const std::optional<py::array>& mask, Span origin,
                                        Span image_shape, Span rows, Span cols, double low, double high, int blur,
                                        double sigma, const std::string& border, const std::string& norm,
                                        int aperture, bool stages, std::pair<std::int32_t, float> extremes,
                                        int threads) {
    const vision::CannyOptions options = canny_options(low, high, blur, sigma, border, norm, aperture, false, stages);
    const vision::CannyBlock place = place_of(origin, image_shape, rows, cols);
    if (rows[1] < rows[0] || cols[1] < cols[0]) throw std::invalid_argument("the piece must not be empty");
    py::array_t<std::uint8_t> classes({rows[1] - rows[0], cols[1] - cols[0]});
    std::uint8_t* out = classes.mutable_data();
    with_canny_image(block, canny_mask(mask, block), [&](auto pixels) {
        without_interpreter_lock([&] {
            vision::canny_block_classes(pixels, options, place, {extremes.first, extremes.second}, out, threads);
        });
    });
    return classes;
}

py::array_t<std::uint32_t> block_counts(const py::array& block, const std::optional<py::array>& mask, Span origin,
                                        Span image_shape, Span rows, Span cols, int blur, double sigma,
                                        const std::string& border, const std::string& norm, int aperture,
                                        const std::vector<int>& bins) {
    const vision::CannyOptions options = canny_options(0, 0, blur, sigma, border, norm, aperture, true, false);
    const vision::CannyBlock place = place_of(origin, image_shape, rows, cols);
    for (int bin : bins)
        if (bin < 0 || bin > 65535) throw std::invalid_argument("a bin must lie in [0, 65535]");
    py::array_t<std::uint32_t> counts(py::ssize_t(65536) * py::ssize_t(std::max<std::size_t>(bins.size(), 1)));
    std::uint32_t* out = counts.mutable_data();
    with_canny_image(block, canny_mask(mask, block), [&](auto pixels) {
        without_interpreter_lock([&] { vision::canny_block_counts(pixels, options, place, bins, out); });
    });
    return counts;
}

std::pair<std::int32_t, float> block_extremes(const py::array& block, Span origin, Span image_shape, Span rows,
                                              Span cols, int blur) {
    const vision::CannyBlock place = place_of(origin, image_shape, rows, cols);
    vision::CannyExtremes found;
    with_canny_image(block, nullptr, [&]<typename T>(vision::CannyImage<T> pixels) {
        if (pixels.channels != 1) throw std::invalid_argument("stages mode takes a gray image");
        const vision::Plane<T> plane{pixels.data, pixels.rows, pixels.cols};
        without_interpreter_lock([&] { found = vision::canny_block_extremes(plane, blur, place); });
    });
    return {found.magnitude_bits, found.input};
}

}  // namespace

void register_chunks(py::module_& m) {
    m.def("block_classes", &block_classes, py::arg("block"), py::arg("mask"), py::arg("origin"),
          py::arg("image_shape"), py::arg("rows"), py::arg("cols"), py::arg("low"), py::arg("high"), py::arg("blur"),
          py::arg("sigma"), py::arg("border"), py::arg("norm"), py::arg("aperture"), py::arg("stages"),
          py::arg("extremes"), py::arg("threads"),
          "The classes (uint8: 0 nothing, 1 weak, 2 strong, before hysteresis) of rows × cols of a block whose "
          "top-left pixel is `origin` in an image of `image_shape`; in stages mode scaled by the whole image's "
          "extremes (block_extremes' largest).");
    m.def("block_counts", &block_counts, py::arg("block"), py::arg("mask"), py::arg("origin"), py::arg("image_shape"),
          py::arg("rows"), py::arg("cols"), py::arg("blur"), py::arg("sigma"), py::arg("border"), py::arg("norm"),
          py::arg("aperture"), py::arg("bins"),
          "Counts (uint32) of the magnitudes of the pixels of rows × cols of a block that may be edges: by their "
          "high 16 bits with no bins, else by their low 16 bits for each bin of high bits.");
    m.def("block_extremes", &block_extremes, py::arg("block"), py::arg("origin"), py::arg("image_shape"),
          py::arg("rows"), py::arg("cols"), py::arg("blur"),
          "Stages mode: the bits of the largest magnitude (-1 when none) and the largest absolute finite Sobel "
          "input of the pixels of rows × cols of a gray block.");
}

}  // namespace kestrix::native
