// The stages of a Canny-style edge detector on grayscale images.
//
// Images are rank-2 tensors (axis 0 rows from the top, axis 1 columns from the left)
// of gray levels on the 0..255 scale. Every stage reads its input without changing it
// and returns a new tensor. Comparisons with thresholds and neighbours are ordered
// ">=" tests: a value equal to a threshold or neighbour goes to the higher class or
// survives, and NaN fails every test. Every NaN that a stage returns (the blur and the
// Sobel stage compute them from NaN and infinite inputs) is the one positive quiet NaN,
// bits 0x7fc00000 (tensor/nan.hpp), on the fast paths and in the plain definitions alike,
// so results are the same bits everywhere, NaN included. Failures are std::runtime_error.
#pragma once

#include "tensor/simd.hpp"
#include "tensor/tensor.hpp"
#include "stages/image_view.hpp"

namespace vision {

using Image = tensor::Tensor<float>;

// Class codes of double_threshold and hysterisis.
inline constexpr float strong = 255.0f;
inline constexpr float weak = 50.0f;
inline constexpr float none = 0.0f;

// Each stage runs a fast kernel with the widest vector instructions that the CPU has.
// detail:: takes the instruction set as an argument (tests run every one), and
// reference:: holds each stage's plain definition, which the fast kernels match bit for bit.
// detail:: also reads images that no tensor owns (ImageView) in place, without copying
// them, with the results and errors of the tensor entries on a rank-2 tensor holding
// the same elements; its gaussian_blur writes the trace lines only when `trace` is set.

// Smooths `times` times with the 5 × 5 kernel of weights (2 4 5 4 2 / 4 9 12 9 4 /
// 5 12 15 12 5 / ...) each divided by 159, as valid correlations: every pass loses two
// rows and columns on each side. Writes "gaussian_blur\n" to standard output (flushed)
// before each pass. times < 1 returns a copy of the image.
// Throws "conv: must have rank 2" or "conv: kernel larger than image" from a pass.
Image gaussian_blur(const Image& image, int times);

// Gradient magnitude sqrt(Gx² + Gy²) of the 3 × 3 Sobel correlations, each multiplied
// by the single rounded scale 255 / max, where max is the largest magnitude that is not
// NaN; the result is (r - 2) × (c - 2). Its values lie between 0 and its largest element,
// which is 255 up to one rounding (max × fl(255 / max) may round above 255, for example
// to 255.00001525878906). An image without any gradient gives all zeros (NaN staying
// NaN): that is when max <= 2^-17 × the largest absolute finite input value (0 when there
// is none), computed in float, max == 0 included; below that level the magnitudes are
// the rounding noise of the nine-term sums, as a blurred constant image gives. Throws as
// conv does for images under 3 × 3.
Image sobel_operator(const Image& image);

// Keeps an interior pixel when it is >= both neighbours on at least one of the four lines
// through it (horizontal, vertical, two diagonals); zeroes every other pixel and the
// whole border. Throws "Error: incorrect number of indexes" unless the rank is 2.
Image non_max_suppression(const Image& image);

// 255 where v >= high, else 50 where v >= low, else 0. Thresholds are absolute and not
// checked. Throws "Error: incorrect number of indexes" unless the rank is 2.
Image double_threshold(const Image& image, float low, float high);

// The final edge map: 255 at strong pixels (v >= high) and at weak pixels (v >= low)
// 8-connected to one through weak pixels, 0 elsewhere. Grows from the strong pixels in
// row-major order by a first-in, first-out flood. Thresholds are not checked here.
// Throws "Error: incorrect number of indexes" unless the rank is 2.
Image hysterisis(const Image& image, float low, float high);

namespace detail {
Image gaussian_blur(ImageView image, int times, simd::Isa isa, bool trace);
Image sobel_operator(ImageView image, simd::Isa isa);
Image non_max_suppression(ImageView image, simd::Isa isa);
Image double_threshold(ImageView image, float low, float high, simd::Isa isa);
Image hysterisis(ImageView image, float low, float high, simd::Isa isa);

Image gaussian_blur(const Image& image, int times, simd::Isa isa);
Image sobel_operator(const Image& image, simd::Isa isa);
Image non_max_suppression(const Image& image, simd::Isa isa);
Image double_threshold(const Image& image, float low, float high, simd::Isa isa);
Image hysterisis(const Image& image, float low, float high, simd::Isa isa);
}  // namespace detail

namespace reference {
Image gaussian_blur(const Image& image, int times);
Image sobel_operator(const Image& image);
Image non_max_suppression(const Image& image);
Image double_threshold(const Image& image, float low, float high);
Image hysterisis(const Image& image, float low, float high);
}  // namespace reference

}  // namespace vision
