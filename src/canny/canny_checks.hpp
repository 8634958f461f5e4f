// What the paths of the Canny detector share: its constants and weights, the border rule,
// its argument checks and the placing of the edge map inside the output's frame.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "canny/canny.hpp"

namespace vision {

// The blur's weights before the division by 159 (the module's 5 × 5 kernel).
inline constexpr float canny_blur_weights[5][5] = {
    {2, 4, 5, 4, 2}, {4, 9, 12, 9, 4}, {5, 12, 15, 12, 5}, {4, 9, 12, 9, 4}, {2, 4, 5, 4, 2},
};
inline constexpr float canny_sobel_x[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
inline constexpr float canny_sobel_y[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
// tan 22.5° and tan 67.5°: the stages' sector bounds, and the classic mode's T1 and T2.
inline constexpr float canny_tan_22_5 = 0.41421356f;
inline constexpr float canny_tan_67_5 = 2.4142135f;

// OpenCV's Sobel kernels of each aperture: smoothing weights s_-h..s_h and derivative
// weights d_1..d_h (the difference x+j minus x-j gets d_j).
struct SobelWeights {
    int h;
    float s[7];
    float d[3];
};
inline SobelWeights sobel_weights(int aperture) {
    switch (aperture) {
        case 5: return {2, {1, 4, 6, 4, 1}, {2, 1}};
        case 7: return {3, {1, 6, 15, 20, 15, 6, 1}, {5, 4, 1}};
        default: return {1, {1, 2, 1}, {1}};
    }
}

// The Gaussian's radius r = floor(4σ + 0.5). The largest sigma keeps a strip's rings of
// rows, each 2r wider than the strip and up to 2r + 1 of them, within some megabytes.
inline constexpr double canny_largest_sigma = 1000;
inline int gaussian_radius(double sigma) { return int(std::floor(4 * sigma + 0.5)); }

// w_0..w_r: each e_k / Σ e_j rounded to float, e_k = exp(-k² / (2σ²)), the sum over
// j = -r..r in that order, in double.
inline std::vector<float> gaussian_weights(double sigma) {
    const int r = gaussian_radius(sigma);
    const double twice_variance = 2.0 * sigma * sigma;
    std::vector<double> e(std::size_t(r) + 1);
    for (int k = 0; k <= r; ++k) e[std::size_t(k)] = std::exp(-(double(k) * double(k)) / twice_variance);
    double sum = 0;
    for (int j = -r; j <= r; ++j) sum += e[std::size_t(std::abs(j))];
    std::vector<float> w(std::size_t(r) + 1);
    for (int k = 0; k <= r; ++k) w[std::size_t(k)] = static_cast<float>(e[std::size_t(k)] / sum);
    return w;
}

inline bool uses_sigma(const CannyOptions& options) { return options.sigma >= 0; }

// Where index i of an axis of n values reads under the border rule, as numpy.pad continues
// its patterns however far; -1 for a zero ("constant"). "valid" reads as "nearest": its
// results are only kept where no window leaves the image.
inline std::ptrdiff_t border_index(std::ptrdiff_t i, std::ptrdiff_t n, CannyBorder border) {
    if (i >= 0 && i < n) return i;
    switch (border) {
        case CannyBorder::constant: return -1;
        case CannyBorder::mirror: {
            if (n == 1) return 0;
            const std::ptrdiff_t period = 2 * (n - 1), at = (i % period + period) % period;
            return at < n ? at : period - at;
        }
        case CannyBorder::reflect: {
            const std::ptrdiff_t period = 2 * n, at = (i % period + period) % period;
            return at < n ? at : period - 1 - at;
        }
        default: return i < 0 ? 0 : n - 1;
    }
}

inline std::string canny_border_name(CannyBorder border) {
    static const char* const names[] = {"nearest", "mirror", "reflect", "constant", "valid"};
    return names[int(border)];
}

inline void check_canny_arguments(int rows, int cols, int channels, bool masked, const CannyOptions& options) {
    const auto fail = [](const std::string& what) { throw std::invalid_argument("canny: " + what); };
    if (options.blur < 0) fail("blur must be >= 0, got " + std::to_string(options.blur));
    if (std::isnan(options.sigma) || options.sigma > canny_largest_sigma)
        fail("sigma must be a finite number >= 0 and at most 1000, got " + std::to_string(options.sigma));
    if (options.aperture != 3 && options.aperture != 5 && options.aperture != 7)
        fail("aperture must be 3, 5 or 7, got " + std::to_string(options.aperture));
    if (channels != 1 && channels != 3 && channels != 4)
        fail("the image must have 1, 3 or 4 channels, got " + std::to_string(channels));
    const bool classic = options.mode == CannyMode::classic;
    if (!classic && (uses_sigma(options) || options.border != CannyBorder::nearest || options.norm != CannyNorm::l2 ||
                     options.aperture != 3 || options.quantiles || masked || channels != 1))
        fail("stages mode takes only blur and threads");
    if (masked && options.border == CannyBorder::valid) fail("a mask cannot be used with border \"valid\"");
    if (!(options.low >= 0) || !(options.high >= 0)) fail("thresholds must be >= 0");
    if (options.low > options.high) fail("low must be <= high");
    if (options.quantiles && options.high > 1) fail("quantiles must lie in [0, 1]");
    const bool framed = !classic || options.border == CannyBorder::valid;
    const int side = framed ? 2 * canny_margin(options) + 1 : 1;
    if (rows < side || cols < side)
        fail("image is " + std::to_string(rows) + " x " + std::to_string(cols) + "; the detector needs at least " +
             std::to_string(side) + " x " + std::to_string(side));
}

// Writes the whole output: 255 where is_edge(i, j) holds for the rows × cols map whose
// pixel (i, j) belongs to output pixel (i + b, j + b), 0 elsewhere.
template <typename IsEdge>
void write_canny_edges(std::ptrdiff_t out_cols, std::ptrdiff_t b, std::ptrdiff_t rows, std::ptrdiff_t cols,
                       IsEdge is_edge, std::uint8_t* edges) {
    std::fill_n(edges, (rows + 2 * b) * out_cols, std::uint8_t{0});
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        for (std::ptrdiff_t j = 0; j < cols; ++j)
            if (is_edge(i, j)) edges[(i + b) * out_cols + j + b] = 255;
}

}  // namespace vision
