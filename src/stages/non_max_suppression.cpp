/*
 * Zeroes every pixel that is not a local maximum along at least one of four lines, by two routes
 * that share one test. The tensor entries lead to the view overload, which clears the top and
 * bottom rows itself and leaves the rows between to suppress_rows under simd::run. The reference
 * version applies the test pixel by pixel through element().
 */
#include <algorithm>
#include <cstddef>

#include "stages/stages.hpp"
#include "stages/image_shape.hpp"

namespace vision {

namespace {

// v survives when it is >= both neighbours on at least one line; NaN fails every test.
KESTRIX_INLINE bool is_local_maximum(float v, float left, float right, float up, float down, float up_left,
                                     float down_right, float up_right, float down_left) {
    // Bitwise operators evaluate all eight comparisons, so no short-circuit branch enters the
    // caller's loop. A tie passes: 7 between 7 and 7 survives, while 5 with a 9 on one side of
    // each line fails all four pairs.
    return ((v >= left) & (v >= right)) | ((v >= up) & (v >= down)) | ((v >= up_left) & (v >= down_right)) |
           ((v >= up_right) & (v >= down_left));
}

// Interior rows, written whole: column 0 and the last column are 0, the rest branch-free.
KESTRIX_INLINE void suppress_rows(const float* __restrict in, float* __restrict out, int rows, int cols) {
    // Pointer-width, so that i * w cannot overflow int on a large image.
    const std::ptrdiff_t w = cols;
    for (int i = 1; i < rows - 1; ++i) {
        const float* up = in + (i - 1) * w;
        const float* mid = up + w;
        const float* down = mid + w;
        float* row = out + i * w;
        row[0] = 0.0f;
        for (std::ptrdiff_t j = 1; j < w - 1; ++j) {
            const float v = mid[j];
            const bool keep = is_local_maximum(v, mid[j - 1], mid[j + 1], up[j], down[j], up[j - 1], down[j + 1],
                                               up[j + 1], down[j - 1]);
            row[j] = keep ? v : 0.0f;
        }
        row[w - 1] = 0.0f;
    }
}

}  // namespace

Image non_max_suppression(const Image& image) { return detail::non_max_suppression(image, simd::best_isa()); }

namespace detail {

Image non_max_suppression(ImageView image, simd::Isa isa) {
    const int rows = image.rows, cols = image.cols;
    // Has to precede the fills: with rows == 0 the bottom one would start a row before the buffer.
    if (rows < 3 || cols < 3) return Image(rows, cols);  // no interior: all zeros

    // Needs no clearing, as the two fills and suppress_rows together write every element.
    Image result = Image::uninitialized(rows, cols);
    float* out = result.data();
    std::fill(out, out + cols, 0.0f);
    std::fill(out + std::ptrdiff_t{rows - 1} * cols, out + std::ptrdiff_t{rows} * cols, 0.0f);
    simd::run(isa, [&]() KESTRIX_KERNEL { suppress_rows(image.data, out, rows, cols); });
    return result;
}

Image non_max_suppression(const Image& image, simd::Isa isa) { return non_max_suppression(checked_view(image), isa); }

}  // namespace detail

namespace reference {

Image non_max_suppression(const Image& image) {
    detail::require_rank_2(image);
    const int rows = image.dims()[0], cols = image.dims()[1];
    // Starts as zeros, so the border and rejected pixels need no write.
    Image result(rows, cols);
    for (int i = 1; i < rows - 1; ++i)
        for (int j = 1; j < cols - 1; ++j) {
            const auto at = [&](int di, int dj) { return image.element(i + di, j + dj); };
            if (is_local_maximum(at(0, 0), at(0, -1), at(0, 1), at(-1, 0), at(1, 0), at(-1, -1), at(1, 1), at(-1, 1),
                                 at(1, -1)))
                result.element(i, j) = at(0, 0);
        }
    return result;
}

}  // namespace reference

}  // namespace vision
