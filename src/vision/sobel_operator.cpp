#include <cmath>
#include <cstddef>

#include "tensor/conv.hpp"
#include "vision/edges.hpp"

namespace vision {

namespace {

constexpr float kx[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
constexpr float ky[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};

Image kernel_of(const float (&k)[3][3]) {
    return Image{{k[0][0], k[0][1], k[0][2]}, {k[1][0], k[1][1], k[1][2]}, {k[2][0], k[2][1], k[2][2]}};
}

// Without any gradient the maximum is 0 and the scale 255 / 0 infinite, which would turn
// every 0 into NaN: the zeros are the answer there.
bool has_gradient(float maximum) { return maximum != 0.0f; }

// One 3 × 3 correlation at a pixel, in kernel order, with the weights as constants (the
// compiler may only drop the exact ones: x * 1 and x * -1).
KESTRIX_INLINE float correlate3(const float* up, const float* mid, const float* down, std::ptrdiff_t j,
                                const float (&k)[3][3]) {
    float sum = 0.0f;
    for (int n = 0; n < 3; ++n) sum += up[j + n] * k[0][n];
    for (int n = 0; n < 3; ++n) sum += mid[j + n] * k[1][n];
    for (int n = 0; n < 3; ++n) sum += down[j + n] * k[2][n];
    return sum;
}

// Magnitudes need no NaN-aware ordering for their maximum: they are never -0, so any
// two that compare equal are the same value, and lanes can keep running maxima apart.
constexpr int lanes = 16;

KESTRIX_INLINE void magnitude_rows(const float* __restrict in, std::ptrdiff_t width, float* __restrict out, int rows,
                                   int cols, float (&maxima)[lanes]) {
    for (int i = 0; i < rows; ++i) {
        const float* up = in + i * width;
        const float* mid = up + width;
        const float* down = mid + width;
        float* row = out + i * std::ptrdiff_t{cols};
        for (int j = 0; j < cols; ++j) {
            const float gx = correlate3(up, mid, down, j, kx);
            const float gy = correlate3(up, mid, down, j, ky);
            row[j] = std::sqrt(gx * gx + gy * gy);
        }
        int j = 0;
        for (; j + lanes <= cols; j += lanes)
            for (int l = 0; l < lanes; ++l) maxima[l] = row[j + l] > maxima[l] ? row[j + l] : maxima[l];
        for (; j < cols; ++j) maxima[0] = row[j] > maxima[0] ? row[j] : maxima[0];
    }
}

KESTRIX_INLINE void scale(float* __restrict data, std::ptrdiff_t count, float factor) {
    for (std::ptrdiff_t i = 0; i < count; ++i) data[i] = data[i] * factor;
}

}  // namespace

Image sobel_operator(const Image& image) { return detail::sobel_operator(image, simd::best_isa()); }

namespace detail {

// Gx, Gy and the magnitude in one pass over the image, its maximum on the way, then the
// scale applied in place.
Image sobel_operator(const Image& image, simd::Isa isa) {
    // The shape and the errors are those of the convolution.
    Image magnitude = tensor::detail::conv_output(image, kernel_of(kx));
    const int rows = magnitude.dims()[0], cols = magnitude.dims()[1];

    float maxima[lanes];
    for (float& m : maxima) m = -2147483648.0f;
    simd::run(isa, [&]() KESTRIX_KERNEL {
        magnitude_rows(image.data(), image.dims()[1], magnitude.data(), rows, cols, maxima);
    });
    float maximum = -2147483648.0f;
    for (float m : maxima) maximum = m > maximum ? m : maximum;
    if (!has_gradient(maximum)) return magnitude;

    const float factor = 255.0f / maximum;
    simd::run(isa, [&]() KESTRIX_KERNEL { scale(magnitude.data(), magnitude.length(), factor); });
    return magnitude;
}

}  // namespace detail

namespace reference {

Image sobel_operator(const Image& image) {
    const Image gx = tensor::reference::conv(image, kernel_of(kx));
    const Image gy = tensor::reference::conv(image, kernel_of(ky));
    const int rows = gx.dims()[0], cols = gx.dims()[1];
    Image magnitude = Image::uninitialized(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const float x2 = gx.element(i, j) * gx.element(i, j);
            const float y2 = gy.element(i, j) * gy.element(i, j);
            magnitude.element(i, j) = std::sqrt(x2 + y2);
        }
    const float maximum = magnitude.max();
    if (!has_gradient(maximum)) return magnitude;
    return magnitude.mul(255.0f / maximum);
}

}  // namespace reference

}  // namespace vision
