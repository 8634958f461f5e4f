// conv — valid-mode two-dimensional cross-correlation.
//
// result(i, j) = sum over m < kh, n < kw of image(i + m, j + n) * kernel(m, n), for a
// rank-2 image of H × W and kernel of kh × kw (axis 0 rows, axis 1 columns). The kernel
// is not flipped and the image is not extended, so the result is (H - kh + 1) × (W - kw + 1).
// Each sum starts at +0 and adds its products in kernel row-major order, in single
// precision, never fused; a sum that is NaN is stored as the canonical NaN of
// tensor/nan.hpp (positive, quiet: bits 0x7fc00000), whichever NaN the arithmetic made.
// So results are the same bit for bit on every CPU, NaN included.
//
// Throws std::runtime_error "conv: must have rank 2" when either argument is not rank 2
// (the image is tested first), and "conv: kernel larger than image" when the kernel has
// more rows or more columns than the image.
#pragma once

#include "tensor/simd.hpp"
#include "tensor/tensor.hpp"

namespace tensor {

// Vectorised across output pixels with the widest instructions the CPU has.
Tensor<float> conv(const Tensor<float>& image, const Tensor<float>& kernel);

namespace detail {
// Throws "conv: must have rank 2" unless `t` has rank 2.
void require_rank_2(const Tensor<float>& t);
// Checks the arguments as conv does and returns the result tensor with unset elements.
Tensor<float> conv_output(const Tensor<float>& image, const Tensor<float>& kernel);
// The same for an image of height × width that is not a tensor (so has rank 2).
Tensor<float> conv_output(int height, int width, const Tensor<float>& kernel);
// conv with the given instruction set.
Tensor<float> conv(const Tensor<float>& image, const Tensor<float>& kernel, simd::Isa isa);
// conv of the height × width image at `image` (row-major, rows packed one after the
// other), read where it lies: memory that no tensor owns is never copied.
Tensor<float> conv(const float* image, int height, int width, const Tensor<float>& kernel, simd::Isa isa);
}  // namespace detail

namespace reference {
// The plain definition, one element at a time; the fast kernel matches it bit for bit.
Tensor<float> conv(const Tensor<float>& image, const Tensor<float>& kernel);
}  // namespace reference

}  // namespace tensor
