/*
 * Classifies each pixel on its own against a low and a high threshold. The public function picks
 * the best instruction set for the vectorised version, while the reference version does the same
 * with plain loops; both share classify, so the rule lives in one place.
 */
#include <cstddef>

#include "stages/stages.hpp"
#include "stages/image_shape.hpp"

namespace vision {

Image double_threshold(const Image& image, float low, float high) {
    return detail::double_threshold(image, low, high, simd::best_isa());
}

namespace detail {

Image double_threshold(ImageView image, float low, float high, simd::Isa isa) {
    const int rows = image.rows, cols = image.cols;
    // Empty images return here, before uninitialized storage or the kernel is involved.
    if (rows <= 0 || cols <= 0) return Image(rows, cols);

    // Left uncleared because the kernel writes every element.
    Image result = Image::uninitialized(rows, cols);
    const float* __restrict in = image.data;
    float* __restrict out = result.data();
    const std::ptrdiff_t count = result.length();
    simd::run(isa, [&]() KESTRIX_KERNEL {
        for (std::ptrdiff_t i = 0; i < count; ++i) out[i] = classify(in[i], low, high);
    });
    return result;
}

Image double_threshold(const Image& image, float low, float high, simd::Isa isa) {
    return double_threshold(checked_view(image), low, high, isa);
}

}  // namespace detail

namespace reference {

// Checks the rank first, since both dims are read next.
Image double_threshold(const Image& image, float low, float high) {
    detail::require_rank_2(image);
    const int rows = image.dims()[0], cols = image.dims()[1];
    Image result(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) result.element(i, j) = detail::classify(image.element(i, j), low, high);
    return result;
}

}  // namespace reference

}  // namespace vision
