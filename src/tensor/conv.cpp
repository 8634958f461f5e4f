#include "tensor/conv.hpp"

#include <cstddef>
#include <cstdint>
#include <new>

namespace tensor {

namespace detail {

Tensor<float> conv_output(const Tensor<float>& image, const Tensor<float>& kernel) {
    if (image.rank() != 2 || kernel.rank() != 2) throw std::runtime_error("conv: must have rank 2");
    const int height = image.dims()[0], width = image.dims()[1];
    const int kh = kernel.dims()[0], kw = kernel.dims()[1];
    if (kh > height || kw > width) throw std::runtime_error("conv: kernel larger than image");
    // Kernels with empty or negative extents (only C++ callers can make them) give a
    // result larger than the image; the sizes must still fit the extent type.
    const std::int64_t rows = std::int64_t{height} - kh + 1, cols = std::int64_t{width} - kw + 1;
    if (rows > INT32_MAX || cols > INT32_MAX) throw std::bad_array_new_length();
    return Tensor<float>::uninitialized(static_cast<int>(rows), static_cast<int>(cols));
}

}  // namespace detail

namespace {

// One output row after another; within a row the compiler vectorises across j, each lane
// adding the kh × kw products of its own pixel in kernel order. Called with constant kernel
// sizes, the m and n loops unroll completely.
KESTRIX_INLINE void correlate(const float* __restrict in, std::ptrdiff_t in_stride, const float* __restrict kernel,
                              int kh, int kw, float* __restrict out, int rows, int cols) {
    for (int i = 0; i < rows; ++i, in += in_stride, out += cols)
        for (int j = 0; j < cols; ++j) {
            float sum = 0.0f;
            for (int m = 0; m < kh; ++m)
                for (int n = 0; n < kw; ++n) sum += in[m * in_stride + j + n] * kernel[m * kw + n];
            out[j] = sum;
        }
}

}  // namespace

Tensor<float> conv(const Tensor<float>& image, const Tensor<float>& kernel) {
    return detail::conv(image, kernel, simd::best_isa());
}

namespace detail {

Tensor<float> conv(const Tensor<float>& image, const Tensor<float>& kernel, simd::Isa isa) {
    Tensor<float> result = detail::conv_output(image, kernel);
    const int rows = result.dims()[0], cols = result.dims()[1];
    const int kh = kernel.dims()[0], kw = kernel.dims()[1];
    if (rows <= 0 || cols <= 0 || kh <= 0 || kw <= 0) {
        result.fill(0.0f);  // no products at all: every sum stays +0
        return result;
    }
    const float* in = image.data();
    const std::ptrdiff_t stride = image.dims()[1];
    const float* k = kernel.data();
    float* out = result.data();
    simd::run(isa, [&]() KESTRIX_KERNEL {
        if (kh == 5 && kw == 5) return correlate(in, stride, k, 5, 5, out, rows, cols);
        if (kh == 3 && kw == 3) return correlate(in, stride, k, 3, 3, out, rows, cols);
        correlate(in, stride, k, kh, kw, out, rows, cols);
    });
    return result;
}

}  // namespace detail

namespace reference {

Tensor<float> conv(const Tensor<float>& image, const Tensor<float>& kernel) {
    Tensor<float> result = detail::conv_output(image, kernel);
    const int kh = kernel.dims()[0], kw = kernel.dims()[1];
    for (int i = 0; i < result.dims()[0]; ++i)
        for (int j = 0; j < result.dims()[1]; ++j) {
            float sum = 0.0f;
            for (int m = 0; m < kh; ++m)
                for (int n = 0; n < kw; ++n) sum += image.element(i + m, j + n) * kernel.element(m, n);
            result.element(i, j) = sum;
        }
    return result;
}

}  // namespace reference

}  // namespace tensor
