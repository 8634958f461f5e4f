#include "tensor/conv.hpp"

#include <cstdint>
#include <new>

namespace tensor {

Tensor<float> conv(const Tensor<float>& image, const Tensor<float>& kernel) {
    if (image.rank() != 2 || kernel.rank() != 2) throw std::runtime_error("conv: must have rank 2");
    const int height = image.dims()[0], width = image.dims()[1];
    const int kh = kernel.dims()[0], kw = kernel.dims()[1];
    if (kh > height || kw > width) throw std::runtime_error("conv: kernel larger than image");

    // Kernels with empty or negative extents (only C++ callers can make them) give a
    // result larger than the image; the sizes must still fit the extent type.
    const std::int64_t rows = std::int64_t{height} - kh + 1, cols = std::int64_t{width} - kw + 1;
    if (rows > INT32_MAX || cols > INT32_MAX) throw std::bad_array_new_length();

    Tensor<float> result = Tensor<float>::uninitialized(static_cast<int>(rows), static_cast<int>(cols));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            float sum = 0.0f;
            for (int m = 0; m < kh; ++m)
                for (int n = 0; n < kw; ++n) sum += image.element(i + m, j + n) * kernel.element(m, n);
            result.element(i, j) = sum;
        }
    return result;
}

}  // namespace tensor
