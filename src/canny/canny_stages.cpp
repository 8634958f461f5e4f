#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "canny/canny_checks.hpp"
#include "canny/canny_flood.hpp"
#include "canny/canny_fused.hpp"
#include "canny/canny_rows.hpp"

namespace vision::detail {

namespace {

// No magnitude is -0 (a sum of squares never is), so the bits of those that are not NaN,
// read as integers, order them as their values: the running maximum is an integer one,
// which vectorises.
KESTRIX_INLINE std::int32_t largest_bits(const float* __restrict row, int cols, std::int32_t largest) {
    for (int j = 0; j < cols; ++j) {
        const float v = row[j];
        const std::int32_t bits = v == v ? std::bit_cast<std::int32_t>(v) : -1;
        largest = bits > largest ? bits : largest;
    }
    return largest;
}

KESTRIX_INLINE void scale_row(const float* __restrict m, float* __restrict out, int cols, StageScale scale) {
    if (scale.no_gradient)
        for (int j = 0; j < cols; ++j) out[j] = m[j] == m[j] ? 0.0f : m[j];
    else
        for (int j = 0; j < cols; ++j) out[j] = m[j] * scale.factor;
}

// The stages' suppression (kept when >= both neighbours on any of the four lines) and the
// classes of what it leaves, unkept pixels being 0, in columns [first, end) of an interior
// row of scaled values, none of them the outermost.
KESTRIX_INLINE void stages_row(const float* __restrict up, const float* __restrict mid, const float* __restrict down,
                               std::uint8_t* __restrict out, int first, int end, float low, float high) {
    const unsigned zero = class_code(0.0f, low, high);
    for (int j = first; j < end; ++j) {
        const float v = mid[j];
        const unsigned kept = ((v >= mid[j - 1]) & (v >= mid[j + 1])) | ((v >= up[j]) & (v >= down[j])) |
                              ((v >= up[j - 1]) & (v >= down[j + 1])) | ((v >= up[j + 1]) & (v >= down[j - 1]));
        // The class of v when kept, else that of 0, without a select (so that it vectorises).
        out[j] = static_cast<std::uint8_t>(zero ^ ((zero ^ class_code(v, low, high)) & (0u - kept)));
    }
}

}  // namespace

StageScale stage_scale(BandExtremes extremes) {
    // As the Sobel stage: the largest magnitude that is not NaN (-2^31 when none is), and
    // no gradient when it is at most the rounding noise of the sums, 2^-17 times the
    // largest input value (0 included).
    const float maximum =
        extremes.magnitude_bits < 0 ? -2147483648.0f : std::bit_cast<float>(extremes.magnitude_bits);
    return {maximum <= 0x1p-17f * extremes.input, 255.0f / maximum};
}

template <typename T>
BandExtremes stages_band_extremes(Plane<T> image, int blur, int first, int end, simd::Isa isa, int strip_width) {
    const int cols = image.cols - 2 * stages_margin(blur);
    std::int32_t largest = -1;
    float input = 0.0f;
    for (const Strip& strip : canny_strips(cols, strip_width)) {
        GradientRows<T> gradient(image, blur, first, strip.first, strip.end - strip.first, true);
        simd::run(isa, [&]() KESTRIX_KERNEL {
            for (int i = first; i < end; ++i) {
                gradient.advance_to(i);
                largest = largest_bits(gradient.m(i), gradient.cols(), largest);
            }
        });
        input = std::max(input, gradient.largest_input());
    }
    return {largest, input};
}

template <typename T>
void stages_classes(Plane<T> image, const CannyOptions& options, StageScale scale, std::uint8_t* edges, int first,
                    int end, simd::Isa isa, int strip_width) {
    const int b = stages_margin(options.blur);
    const int rows = image.rows - 2 * b, cols = image.cols - 2 * b;
    const std::ptrdiff_t stride = image.cols;
    const int start = std::max(first - 1, 0);
    const float low = float(options.low), high = float(options.high);
    const std::uint8_t zero_code = class_code(0.0f, low, high);
    // The scaled rows of a strip's m, three in a ring as the gradient's.
    const std::ptrdiff_t ring_stride = std::ptrdiff_t{strip_width} + 16;
    const std::unique_ptr<float[]> scaled(new float[std::size_t(3 * ring_stride)]);
    const auto scaled_row = [&](int k) { return scaled.get() + (k % 3) * ring_stride; };
    clear_side_margins(edges, stride, first, end, b);
    for (const Strip& strip : canny_strips(cols, strip_width)) {
        const int g0 = strip.gradient_first, width = strip.gradient_end - g0;
        GradientRows<T> gradient(image, options.blur, start, g0, width);
        // The strip's columns of m, counted from gradient_first, but the outermost (the
        // suppression zeroes the border of m).
        const int kept_first = std::max(strip.first, 1) - g0, kept_end = std::min(strip.end, cols - 1) - g0;
        simd::run(isa, [&]() KESTRIX_KERNEL {
            int next = start;
            for (int i = first; i < end; ++i) {
                const int last = std::min(i + 1, rows - 1);
                gradient.advance_to(last);
                for (; next <= last; ++next) scale_row(gradient.m(next), scaled_row(next), width, scale);
                std::uint8_t* row = edges + (i + b) * stride + b;
                if (!write_unkept(row, strip, i, rows, cols, zero_code)) continue;
                const auto classify = [&](int from, int to) KESTRIX_KERNEL {
                    stages_row(scaled_row(i - 1), scaled_row(i), scaled_row(i + 1), row + g0, from, to, low, high);
                };
                // Unkept pixels are 0, which is nothing unless a threshold is 0.
                if (zero_code == code_nothing)
                    classify_runs(scaled_row(i), row + g0, kept_first, kept_end, low, high, classify);
                else
                    classify(kept_first, kept_end);
            }
        });
    }
}

template <typename T>
void stages_band(Plane<T> image, const CannyOptions& options, StageScale scale, std::uint8_t* edges, int first,
                 int end, simd::Isa isa, int strip_width, PendingPixels& pending) {
    stages_classes(image, options, scale, edges, first, end, isa, strip_width);
    const int b = stages_margin(options.blur);
    flood_band(edges, image.cols, image.cols, first + b, end + b, first > 0, end < image.rows - 2 * b, isa, pending);
}

template BandExtremes stages_band_extremes(Plane<std::uint8_t>, int, int, int, simd::Isa, int);
template BandExtremes stages_band_extremes(Plane<std::uint16_t>, int, int, int, simd::Isa, int);
template BandExtremes stages_band_extremes(Plane<float>, int, int, int, simd::Isa, int);
template void stages_band(Plane<std::uint8_t>, const CannyOptions&, StageScale, std::uint8_t*, int, int, simd::Isa, int,
                          PendingPixels&);
template void stages_band(Plane<std::uint16_t>, const CannyOptions&, StageScale, std::uint8_t*, int, int, simd::Isa, int,
                          PendingPixels&);
template void stages_band(Plane<float>, const CannyOptions&, StageScale, std::uint8_t*, int, int, simd::Isa, int,
                          PendingPixels&);
template void stages_classes(Plane<std::uint8_t>, const CannyOptions&, StageScale, std::uint8_t*, int, int, simd::Isa, int);
template void stages_classes(Plane<std::uint16_t>, const CannyOptions&, StageScale, std::uint8_t*, int, int, simd::Isa, int);
template void stages_classes(Plane<float>, const CannyOptions&, StageScale, std::uint8_t*, int, int, simd::Isa, int);

}  // namespace vision::detail
