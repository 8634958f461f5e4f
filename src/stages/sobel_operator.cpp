#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "tensor/conv.hpp"
#include "tensor/nan.hpp"
#include "stages/stages.hpp"
#include "stages/image_shape.hpp"

namespace vision {

namespace {

constexpr float kx[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
constexpr float ky[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};

Image kernel_of(const float (&k)[3][3]) {
    return Image{{k[0][0], k[0][1], k[0][2]}, {k[1][0], k[1][1], k[1][2]}, {k[2][0], k[2][1], k[2][2]}};
}

// A flat image has no gradient, but the nine-term sums of a constant that is not a whole
// number leave rounding noise, which the scale would lift to 255. Those sums (weights adding
// up to 8) are off by less than 2^-17 times the largest input value, so a largest
// magnitude at or below that is noise; 0 is included, where the scale 255 / 0 would
// turn every 0 into NaN. `largest_input` is the largest absolute finite input value.
bool has_gradient(float maximum, float largest_input) { return !(maximum <= 0x1p-17f * largest_input); }

// Without a gradient every magnitude is +0, and NaN stays NaN.
KESTRIX_INLINE float flattened(float magnitude) { return magnitude == magnitude ? 0.0f : magnitude; }

// One 3 × 3 correlation at a pixel, in kernel order, with the weights as constants (the
// compiler may only drop the exact ones: x * 1 and x * -1). With `skip_zeros` the terms
// of weight 0 are left out: for finite inputs they are ±0, which changes at most the sign
// of a zero sum, and the magnitude squares that sign away.
template <bool skip_zeros>
KESTRIX_INLINE float correlate3(const float* up, const float* mid, const float* down, std::ptrdiff_t j,
                                const float (&k)[3][3]) {
    const float* rows[3] = {up, mid, down};
    float sum = 0.0f;
    for (int m = 0; m < 3; ++m)
        for (int n = 0; n < 3; ++n)
            if (!skip_zeros || k[m][n] != 0) sum += rows[m][j + n] * k[m][n];
    return sum;
}

// The largest absolute value of the row in bits, counting only values up to `limit` in
// bits (0 when none is): the bits of floats without sign order as their values, NaN
// above infinity above the rest, so the running maximum is an integer one, which the
// compiler vectorises.
KESTRIX_INLINE std::int32_t largest_bits(const float* row, std::ptrdiff_t count, std::int32_t limit) {
    std::int32_t largest = 0;
    for (std::ptrdiff_t j = 0; j < count; ++j) {
        const std::int32_t bits = std::bit_cast<std::int32_t>(std::abs(row[j]));
        const std::int32_t counted = bits <= limit ? bits : 0;
        largest = largest > counted ? largest : counted;
    }
    return largest;
}

// Whether no value of the row is infinite or NaN. Raises `largest` (bits, as above) to
// the largest absolute value among the row's finite values; a second look is needed
// only for the rare rows that hold others.
KESTRIX_INLINE bool scan_row(const float* row, std::ptrdiff_t count, std::int32_t& largest) {
    constexpr std::int32_t infinity = 0x7f800000, any = 0x7fffffff;
    std::int32_t found = largest_bits(row, count, any);
    const bool finite = found < infinity;
    if (!finite) found = largest_bits(row, count, infinity - 1);
    largest = largest > found ? largest : found;
    return finite;
}

// No magnitude is -0 (a sum of squares is never negative), so the bits of those that are
// not NaN, read as integers, order them as their values: the running maximum is an
// integer one, which the compiler vectorises. -1 stands for "none yet".
template <bool skip_zeros>
KESTRIX_INLINE std::int32_t magnitude_row(const float* up, const float* mid, const float* down, float* __restrict out,
                                          int cols, std::int32_t largest) {
    for (int j = 0; j < cols; ++j) {
        const float gx = correlate3<skip_zeros>(up, mid, down, j, kx);
        const float gy = correlate3<skip_zeros>(up, mid, down, j, ky);
        const float magnitude = tensor::canonical(std::sqrt(gx * gx + gy * gy));
        out[j] = magnitude;
        const std::int32_t bits = magnitude == magnitude ? std::bit_cast<std::int32_t>(magnitude) : -1;
        largest = bits > largest ? bits : largest;
    }
    return largest;
}

struct Extremes {
    float maximum;        // the largest magnitude that is not NaN, or -2^31 when there is none (as Tensor::max)
    float largest_input;  // the largest absolute finite input value, 0 when there is none
};

// Writes the magnitudes and returns their maximum and that of the input.
KESTRIX_INLINE Extremes magnitude_rows(const float* __restrict in, std::ptrdiff_t width, float* __restrict out,
                                       int rows, int cols) {
    std::int32_t largest = -1;
    std::int32_t largest_input = 0;
    // Whether each of the three input rows holds only finite values, checked once per row.
    bool finite[3] = {scan_row(in, width, largest_input), scan_row(in + width, width, largest_input), false};
    for (int i = 0; i < rows; ++i) {
        const float* up = in + i * width;
        const float* mid = up + width;
        const float* down = mid + width;
        finite[(i + 2) % 3] = scan_row(down, width, largest_input);
        float* row = out + i * std::ptrdiff_t{cols};
        if (finite[0] && finite[1] && finite[2])
            largest = magnitude_row<true>(up, mid, down, row, cols, largest);
        else
            largest = magnitude_row<false>(up, mid, down, row, cols, largest);
    }
    return {largest < 0 ? -2147483648.0f : std::bit_cast<float>(largest), std::bit_cast<float>(largest_input)};
}

KESTRIX_INLINE void scale(float* __restrict data, std::ptrdiff_t count, float factor) {
    for (std::ptrdiff_t i = 0; i < count; ++i) data[i] = tensor::canonical(data[i] * factor);
}

KESTRIX_INLINE void flatten(float* __restrict data, std::ptrdiff_t count) {
    for (std::ptrdiff_t i = 0; i < count; ++i) data[i] = flattened(data[i]);
}

}  // namespace

Image sobel_operator(const Image& image) { return detail::sobel_operator(image, simd::best_isa()); }

namespace detail {

// Gx, Gy and the magnitude in one pass over the image, its maximum and the input's on
// the way, then the scale (or the flattening) applied in place.
Image sobel_operator(ImageView image, simd::Isa isa) {
    // The shape and the errors are those of the convolution.
    Image magnitude = tensor::detail::conv_output(image.rows, image.cols, kernel_of(kx));
    const int rows = magnitude.dims()[0], cols = magnitude.dims()[1];

    Extremes extremes{};
    simd::run(isa, [&]() KESTRIX_KERNEL {
        extremes = magnitude_rows(image.data, image.cols, magnitude.data(), rows, cols);
    });
    if (!has_gradient(extremes.maximum, extremes.largest_input)) {
        simd::run(isa, [&]() KESTRIX_KERNEL { flatten(magnitude.data(), magnitude.length()); });
        return magnitude;
    }

    const float factor = 255.0f / extremes.maximum;
    simd::run(isa, [&]() KESTRIX_KERNEL { scale(magnitude.data(), magnitude.length(), factor); });
    return magnitude;
}

Image sobel_operator(const Image& image, simd::Isa isa) {
    tensor::detail::require_rank_2(image);
    return sobel_operator(view_of(image), isa);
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
            magnitude.element(i, j) = tensor::canonical(std::sqrt(x2 + y2));
        }
    float largest_input = 0.0f;
    for (int i = 0; i < image.dims()[0]; ++i)
        for (int j = 0; j < image.dims()[1]; ++j) {
            const float v = image.element(i, j);
            if (std::isfinite(v)) largest_input = std::max(largest_input, std::abs(v));
        }
    const float maximum = magnitude.max();
    const bool gradient = has_gradient(maximum, largest_input);
    const float factor = gradient ? 255.0f / maximum : 0.0f;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            float& m = magnitude.element(i, j);
            m = gradient ? tensor::canonical(m * factor) : flattened(m);
        }
    return magnitude;
}

}  // namespace reference

}  // namespace vision
