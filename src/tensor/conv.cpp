#include "tensor/conv.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "tensor/nan.hpp"

namespace tensor {

namespace detail {

void require_rank_2(const Tensor<float>& t) {
    if (t.rank() != 2) throw std::runtime_error("conv: must have rank 2");
}

Tensor<float> conv_output(const Tensor<float>& image, const Tensor<float>& kernel) {
    require_rank_2(image);
    return conv_output(image.dims()[0], image.dims()[1], kernel);
}

Tensor<float> conv_output(int height, int width, const Tensor<float>& kernel) {
    require_rank_2(kernel);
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
// adding the kh × kw products of its own pixel in kernel order. Used for kernels of any size.
KESTRIX_INLINE void correlate(const float* __restrict in, std::ptrdiff_t in_stride, const float* __restrict kernel,
                              int kh, int kw, float* __restrict out, int rows, int cols) {
    for (int i = 0; i < rows; ++i, in += in_stride, out += cols)
        for (int j = 0; j < cols; ++j) {
            float sum = 0.0f;
            for (int m = 0; m < kh; ++m)
                for (int n = 0; n < kw; ++n) sum += in[m * in_stride + j + n] * kernel[m * kw + n];
            out[j] = canonical(sum);
        }
}

// `sum` plus the KW products of one kernel row with the pixels from x on, in order.
template <int KW>
KESTRIX_INLINE float add_row_terms(float sum, const float* x, const float* kernel_row) {
    for (int n = 0; n < KW; ++n) sum += x[n] * kernel_row[n];
    return sum;
}

// The same sums for a kernel of KH × KW, with the input rows streaming past: input row r
// adds the terms of kernel row m to output row r - m for every m at once, so each input
// row is read once, and every output pixel still receives its terms in kernel order
// (m, then n). The KH output rows in progress live in `partial` (KH rows `spacing`
// floats apart, reused by row number modulo KH); the columns go in blocks of `block` so that
// they stay in the second-level cache however wide the image.
template <int KH, int KW>
KESTRIX_INLINE void correlate_streaming(const float* __restrict in, std::ptrdiff_t in_stride,
                                        const float* __restrict kernel, float* __restrict out, int rows, int cols,
                                        float* __restrict partial, int block, std::ptrdiff_t spacing) {
    for (std::ptrdiff_t c0 = 0; c0 < cols; c0 += block) {
        const std::ptrdiff_t width = std::min<std::ptrdiff_t>(block, cols - c0);
        for (int r = 0; r < rows + KH - 1; ++r) {
            const float* x = in + r * in_stride + c0;
            const int m_first = std::max(0, r - rows + 1), m_last = std::min(KH - 1, r);
            if (m_first == 0 && m_last == KH - 1) {
                // Every kernel row applies: row r - KH + 1 is finished here, row r begun.
                const float* from[KH];
                float* to[KH];
                for (int m = 0; m < KH; ++m) from[m] = to[m] = partial + (r - m) % KH * spacing;
                to[KH - 1] = out + std::ptrdiff_t{r - KH + 1} * cols + c0;
#pragma GCC ivdep
                for (std::ptrdiff_t j = 0; j < width; ++j) {
                    float sums[KH];
                    sums[0] = add_row_terms<KW>(0.0f, x + j, kernel);
                    for (int m = 1; m < KH; ++m) sums[m] = add_row_terms<KW>(from[m][j], x + j, kernel + m * KW);
                    sums[KH - 1] = canonical(sums[KH - 1]);  // finished
                    for (int m = 0; m < KH; ++m) to[m][j] = sums[m];
                }
            } else {
                // The first and last KH - 1 input rows reach only some output rows.
                for (int m = m_first; m <= m_last; ++m) {
                    float* sums = partial + (r - m) % KH * spacing;
                    float* to = m == KH - 1 ? out + std::ptrdiff_t{r - m} * cols + c0 : sums;
                    for (std::ptrdiff_t j = 0; j < width; ++j) {
                        const float sum = add_row_terms<KW>(m == 0 ? 0.0f : sums[j], x + j, kernel + m * KW);
                        to[j] = m == KH - 1 ? canonical(sum) : sum;
                    }
                }
            }
        }
    }
}

}  // namespace

Tensor<float> conv(const Tensor<float>& image, const Tensor<float>& kernel) {
    return detail::conv(image, kernel, simd::best_isa());
}

namespace detail {

Tensor<float> conv(const Tensor<float>& image, const Tensor<float>& kernel, simd::Isa isa) {
    require_rank_2(image);
    return conv(image.data(), image.dims()[0], image.dims()[1], kernel, isa);
}

Tensor<float> conv(const float* image, int height, int width, const Tensor<float>& kernel, simd::Isa isa) {
    Tensor<float> result = detail::conv_output(height, width, kernel);
    const int rows = result.dims()[0], cols = result.dims()[1];
    const int kh = kernel.dims()[0], kw = kernel.dims()[1];
    if (rows <= 0 || cols <= 0 || kh <= 0 || kw <= 0) {
        result.fill(0.0f);  // no products at all: every sum stays +0
        return result;
    }
    const float* in = image;
    const std::ptrdiff_t stride = width;
    const float* k = kernel.data();
    float* out = result.data();
    if ((kh == 5 && kw == 5) || (kh == 3 && kw == 3)) {
        // Rows of partial sums a multiple of 4 KB apart would make the loads from one row
        // wait on the stores to another (their addresses agree in the low 12 bits).
        constexpr int block = 4096;
        constexpr std::ptrdiff_t spacing = block + 16;
        const std::unique_ptr<float[]> partial(new float[5 * spacing]);
        simd::run(isa, [&]() KESTRIX_KERNEL {
            if (kh == 5) return correlate_streaming<5, 5>(in, stride, k, out, rows, cols, partial.get(), block, spacing);
            correlate_streaming<3, 3>(in, stride, k, out, rows, cols, partial.get(), block, spacing);
        });
    } else {
        simd::run(isa, [&]() KESTRIX_KERNEL { correlate(in, stride, k, kh, kw, out, rows, cols); });
    }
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
            result.element(i, j) = canonical(sum);
        }
    return result;
}

}  // namespace reference

}  // namespace tensor
