#include <cmath>

#include "tensor/conv.hpp"
#include "vision/edges.hpp"

namespace vision {

Image sobel_operator(const Image& image) {
    const Image kx{{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
    const Image ky{{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
    const Image gx = tensor::conv(image, kx);
    const Image gy = tensor::conv(image, ky);

    const int rows = gx.dims()[0], cols = gx.dims()[1];
    Image magnitude = Image::uninitialized(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const float x2 = gx.element(i, j) * gx.element(i, j);
            const float y2 = gy.element(i, j) * gy.element(i, j);
            magnitude.element(i, j) = std::sqrt(x2 + y2);
        }

    // One rounded scale for every pixel. Without any gradient the maximum is 0 and the
    // scale infinite, which would turn every 0 into NaN: the zeros are the answer there.
    const float maximum = magnitude.max();
    if (maximum == 0.0f) return magnitude;
    return magnitude.mul(255.0f / maximum);
}

}  // namespace vision
