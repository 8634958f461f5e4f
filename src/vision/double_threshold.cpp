/*
 * Sorts the pixels of a rank 2 image into strong, weak or none by two inclusive lower bounds,
 * giving a new image.
 */
#include "vision/edges.hpp"
#include "vision/image_shape.hpp"

namespace vision {

Image double_threshold(const Image& image, float low, float high) {
    detail::require_rank_2(image);
    const int rows = image.dims()[0], cols = image.dims()[1];
    Image result(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) result.element(i, j) = detail::classify(image.element(i, j), low, high);
    return result;
}

}  // namespace vision
