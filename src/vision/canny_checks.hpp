// What the paths of the Canny detector share: its constants, its argument checks and the
// placing of the edge map inside the output's border.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "vision/canny.hpp"

namespace vision {

// The blur's weights before the division by 159 (the module's 5 × 5 kernel).
inline constexpr float canny_blur_weights[5][5] = {
    {2, 4, 5, 4, 2}, {4, 9, 12, 9, 4}, {5, 12, 15, 12, 5}, {4, 9, 12, 9, 4}, {2, 4, 5, 4, 2},
};
inline constexpr float canny_sobel_x[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
inline constexpr float canny_sobel_y[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
// tan 22.5° and tan 67.5°, the bounds of the gradient's direction sectors.
inline constexpr float canny_tan_22_5 = 0.41421356f;
inline constexpr float canny_tan_67_5 = 2.4142135f;

inline void check_canny_arguments(int rows, int cols, const CannyOptions& options) {
    if (options.blur < 0) throw std::invalid_argument("canny: blur must be >= 0, got " + std::to_string(options.blur));
    const int side = 2 * canny_margin(options.blur) + 1;
    if (rows < side || cols < side)
        throw std::invalid_argument("canny: image is " + std::to_string(rows) + " x " + std::to_string(cols) +
                                    "; the detector needs at least " + std::to_string(side) + " x " +
                                    std::to_string(side));
}

// Writes the whole output: 255 where is_edge(i, j) holds for the rows × cols map whose
// pixel (i, j) belongs to output pixel (i + b, j + b), 0 elsewhere.
template <typename IsEdge>
void write_canny_edges(std::ptrdiff_t out_cols, int blur, std::ptrdiff_t rows, std::ptrdiff_t cols, IsEdge is_edge,
                       std::uint8_t* edges) {
    const std::ptrdiff_t b = canny_margin(blur);
    std::fill_n(edges, (rows + 2 * b) * out_cols, std::uint8_t{0});
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        for (std::ptrdiff_t j = 0; j < cols; ++j)
            if (is_edge(i, j)) edges[(i + b) * out_cols + j + b] = 255;
}

}  // namespace vision
