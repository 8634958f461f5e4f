// A one-call Canny edge detector on a grayscale image, in two modes.
//
// Input: a borrowed rows × cols image of 8-bit, 16-bit or single-precision gray levels
// (vision::Plane). Output: rows × cols bytes, 255 at edge pixels and 0 elsewhere,
// written to `edges`. With b = 2 × blur + 1 the border of width b is always 0, and the
// image needs at least 2b + 1 rows and columns.
//
//   classic: `blur` passes of the 5 × 5 blur; gx, gy the 3 × 3 Sobel correlations (all nine
//     terms in kernel order, zero weights included); m = sqrt(gx² + gy²), unscaled. The
//     gradient direction falls in one of four sectors (|gy| <= |gx| × tan 22.5°:
//     horizontal; |gy| >= |gx| × tan 67.5°: vertical; otherwise one of the diagonals by
//     the signs of gx and gy). A pixel is kept when m is > its neighbour before it on
//     that line and >= the one after it (before = left, or above); the outermost pixels
//     of m are never kept and NaN is never kept. Kept pixels with m >= high are strong,
//     with m >= low weak; the edges are the strong pixels and the weak pixels
//     8-connected to them through weak pixels.
//   stages: the composition hysterisis(non_max_suppression(sobel_operator(
//     gaussian_blur(image, blur))), low, high) of the module's stages, placed at offset b.
//
// Everything is single precision, each product rounded on its own, never fused: the
// result is the same bit for bit on every CPU and for every thread count.
// Throws std::invalid_argument for an image under the minimum size or a negative blur.
#pragma once

#include <cstdint>

#include "tensor/simd.hpp"
#include "vision/image_view.hpp"

namespace vision {

enum class CannyMode { classic, stages };

struct CannyOptions {
    float low;
    float high;
    int blur;
    CannyMode mode;
};

// Half the side of the window that decides one output pixel: 2 per blur pass, 1 for Sobel.
inline int canny_margin(int blur) { return 2 * blur + 1; }

// The detector with up to min(threads, usable CPUs) threads (1: the calling thread only), reading the
// image where it lies: it works through bands of rows, each in strips of columns, keeping
// only a few rows of each intermediate image, and writes nothing but `edges`. The result
// is the same for every thread count. Throws std::invalid_argument for threads < 1 too.
void canny(Plane<std::uint8_t> image, const CannyOptions& options, std::uint8_t* edges, int threads);
void canny(Plane<std::uint16_t> image, const CannyOptions& options, std::uint8_t* edges, int threads);
void canny(Plane<float> image, const CannyOptions& options, std::uint8_t* edges, int threads);

namespace detail {
// The same with the given instruction set (tests run every one).
template <typename T>
void canny(Plane<T> image, const CannyOptions& options, std::uint8_t* edges, int threads, simd::Isa isa);
}  // namespace detail

namespace reference {
// The plain definitions, one pixel at a time (classic) or the composition of the
// module's stages (stages), which the fast paths match bit for bit.
void canny(Plane<float> image, const CannyOptions& options, std::uint8_t* edges);
}  // namespace reference

}  // namespace vision
