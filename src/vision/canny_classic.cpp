#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "vision/canny_checks.hpp"
#include "vision/canny_flood.hpp"
#include "vision/canny_fused.hpp"
#include "vision/canny_rows.hpp"

namespace vision::detail {

namespace {

// Canny's suppression along the gradient's sector and the classes of the kept pixels, in
// columns [first, end) of an interior row of m (`up`, `mid`, `down` its rows, gx and gy
// those of `mid`), none of them the outermost.
KESTRIX_INLINE void classic_row(const float* __restrict up, const float* __restrict mid,
                                const float* __restrict down, const float* __restrict gx,
                                const float* __restrict gy, std::uint8_t* __restrict out, int first, int end,
                                float low, float high) {
    for (int j = first; j < end; ++j) {
        const float x = gx[j], y = gy[j];
        const float ax = std::fabs(x), ay = std::fabs(y);
        const unsigned horizontal = ay <= ax * canny_tan_22_5;
        const unsigned vertical = (ay >= ax * canny_tan_67_5) & !horizontal;
        const unsigned diagonal = !(horizontal | vertical);
        const unsigned falling = diagonal & (((x > 0) & (y > 0)) | ((x < 0) & (y < 0)));
        const unsigned rising = diagonal & !falling;
        // The test on each line, then the one of the sector: no selects, so the loop vectorises.
        const float v = mid[j];
        const unsigned kept = (horizontal & (v > mid[j - 1]) & (v >= mid[j + 1])) |
                              (vertical & (v > up[j]) & (v >= down[j])) |
                              (falling & (v > up[j - 1]) & (v >= down[j + 1])) |
                              (rising & (v > up[j + 1]) & (v >= down[j - 1]));
        out[j] = static_cast<std::uint8_t>(class_code(v, low, high) & (0u - kept));
    }
}

}  // namespace

template <typename T>
void classic_band(Plane<T> image, const CannyOptions& options, std::uint8_t* edges, int first, int end,
                  simd::Isa isa) {
    const int b = canny_margin(options.blur);
    const int rows = image.rows - 2 * b, cols = image.cols - 2 * b;
    const std::ptrdiff_t stride = image.cols;
    clear_side_margins(edges, stride, first, end, b);
    for (const Strip& strip : canny_strips(cols)) {
        GradientRows<T> gradient(image, options.blur, std::max(first - 1, 0), strip.gradient_first,
                                 strip.gradient_end - strip.gradient_first);
        // The strip's columns of m, counted from gradient_first, but the outermost.
        const int g0 = strip.gradient_first;
        const int kept_first = std::max(strip.first, 1) - g0, kept_end = std::min(strip.end, cols - 1) - g0;
        simd::run(isa, [&]() KESTRIX_KERNEL {
            for (int i = first; i < end; ++i) {
                gradient.advance_to(std::min(i + 1, rows - 1));
                std::uint8_t* row = edges + (i + b) * stride + b;
                if (!write_unkept(row, strip, i, rows, cols, code_nothing)) continue;
                const float* m = gradient.m(i);
                classify_runs(m, row + g0, kept_first, kept_end, options.low, options.high,
                              [&](int from, int to) KESTRIX_KERNEL {
                                  classic_row(gradient.m(i - 1), m, gradient.m(i + 1), gradient.gx(i), gradient.gy(i),
                                              row + g0, from, to, options.low, options.high);
                              });
            }
        });
    }
    flood_band(edges, stride, image.cols, first + b, end + b, first > 0, end < rows, isa);
}

template void classic_band(Plane<std::uint8_t>, const CannyOptions&, std::uint8_t*, int, int, simd::Isa);
template void classic_band(Plane<std::uint16_t>, const CannyOptions&, std::uint8_t*, int, int, simd::Isa);
template void classic_band(Plane<float>, const CannyOptions&, std::uint8_t*, int, int, simd::Isa);

}  // namespace vision::detail
