/*
 * Thins ridges by keeping a pixel's value where neither opposite neighbour is larger along at
 * least one of four directions.
 */
#include "vision/edges.hpp"
#include "vision/image_shape.hpp"

namespace vision {

Image non_max_suppression(const Image& image) {
    detail::require_rank_2(image);
    const int rows = image.dims()[0], cols = image.dims()[1];
    Image result(rows, cols);
    // The outermost pixels lack some neighbours, so they are never compared or written.
    for (int i = 1; i < rows - 1; ++i)
        for (int j = 1; j < cols - 1; ++j) {
            const auto at = [&](int di, int dj) { return image.element(i + di, j + dj); };
            const float v = at(0, 0);
            const bool horizontal = v >= at(0, -1) && v >= at(0, 1);
            const bool vertical = v >= at(-1, 0) && v >= at(1, 0);
            const bool diagonal = v >= at(-1, -1) && v >= at(1, 1);
            const bool anti_diagonal = v >= at(-1, 1) && v >= at(1, -1);
            // Ties count: a 5 between a 5 and a 3 is kept.
            if (horizontal || vertical || diagonal || anti_diagonal) result.element(i, j) = v;
        }
    return result;
}

}  // namespace vision
