#include <deque>
#include <utility>

#include "vision/edges.hpp"
#include "vision/image_shape.hpp"

namespace vision {

Image hysterisis(const Image& image, float low, float high) {
    detail::require_rank_2(image);
    const int rows = image.dims()[0], cols = image.dims()[1];

    // The strong pixels seed the queue in row-major order. A weak pixel is promoted to
    // strong as it is queued, so no pixel is ever queued twice.
    Image classes(rows, cols);
    std::deque<std::pair<int, int>> queue;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            classes.element(i, j) = detail::classify(image.element(i, j), low, high);
            if (classes.element(i, j) == strong) queue.emplace_back(i, j);
        }

    Image result(rows, cols);
    while (!queue.empty()) {
        const auto [i, j] = queue.front();
        queue.pop_front();
        result.element(i, j) = strong;
        for (int di = -1; di <= 1; ++di)
            for (int dj = -1; dj <= 1; ++dj) {
                const int m = i + di, n = j + dj;
                if ((di == 0 && dj == 0) || m < 0 || m >= rows || n < 0 || n >= cols) continue;
                if (classes.element(m, n) == weak) {
                    classes.element(m, n) = strong;
                    queue.emplace_back(m, n);
                }
            }
    }
    return result;
}

}  // namespace vision
