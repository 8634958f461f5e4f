// A one-call Canny edge detector, in two modes.
//
// Input: a borrowed rows × cols image of 8-bit, 16-bit or single-precision levels, gray or
// interleaved colour (3 or 4 channels, a fourth one ignored), and for the classic mode an
// optional mask (one byte a pixel, nonzero inside). Output: rows × cols bytes, 255 at edge
// pixels and 0 elsewhere, written to `edges`.
//
//   classic: each channel x is smoothed (S) by `blur` passes of the 5 × 5 blur or by a
//     separable Gaussian of `sigma`, every filter step seeing beyond the image by the
//     border rule; gx, gy are the Sobel correlations of S of the given aperture (3, 5, 7),
//     differences first; m = sqrt(gx² + gy²) or |gx| + |gy|; in colour a pixel takes the
//     channel of the largest m (the earliest on ties). Suppression as OpenCV's: along the
//     sector of the gradient (horizontal if |gy| < |gx| T1, vertical if |gy| > |gx| T2,
//     else a diagonal by the signs), kept when m > the neighbour before and >= the one
//     after on the horizontal and vertical lines, > both on the diagonals; m is 0 beyond
//     the image. Weak pixels are kept with m > low, strong with m > high; the edges are the
//     strong pixels and the weak pixels 8-connected to them through weak pixels. With a
//     mask, pixels whose smoothing window leaves the mask are smoothed as
//     smooth(x·M) / smooth(M), and only pixels of the mask eroded by 3 × 3 may be edges.
//     With `quantiles` the thresholds are order statistics of the magnitudes of the pixels
//     that may be edges (numpy.quantile's "lower").
//   stages: the composition hysterisis(non_max_suppression(sobel_operator(
//     gaussian_blur(image, blur))), low, high) of the module's stages, placed at offset b.
//
// With the "valid" border (and always in stages mode), with b = canny_margin(options), the
// border of width b is 0 and the image needs at least 2b + 1 rows and columns.
//
// Everything is single precision, each operation rounded on its own, never fused: the
// result is the same bit for bit on every CPU and for every thread count.
// Throws std::invalid_argument for bad options or an image under the minimum size.
#pragma once

#include <cstdint>

#include "tensor/simd.hpp"
#include "stages/image_view.hpp"

namespace vision {

enum class CannyMode { classic, stages };
// scipy.ndimage's names: aaa|abcd|ddd, cb|abcd|cb, ba|abcd|dc, 0|abcd|0, no extension.
enum class CannyBorder { nearest, mirror, reflect, constant, valid };
enum class CannyNorm { l2, l1 };

struct CannyOptions {
    double low;  // thresholds, compared as floats, or with `quantiles` the quantiles
    double high;
    int blur;
    CannyMode mode;
    double sigma = -1;  // the Gaussian's; negative: `blur` passes instead
    CannyBorder border = CannyBorder::nearest;
    CannyNorm norm = CannyNorm::l2;
    int aperture = 3;
    bool quantiles = false;  // low and high in [0, 1] are quantiles of the magnitudes
};

// The image the detector reads: `channels` (1, 3 or 4) interleaved values a pixel, rows
// one after the other; `mask` null or rows × cols bytes.
template <typename T>
struct CannyImage {
    const T* data;
    int rows;
    int cols;
    int channels = 1;
    const std::uint8_t* mask = nullptr;
};

// The radius of the smoothing window: 2 per blur pass, or the Gaussian's r.
int canny_smoothing_radius(const CannyOptions& options);

// Half the side of the window that decides one pixel of m: the smoothing's and the
// gradient's radii (the width of the zero frame of the "valid" border and stages mode).
int canny_margin(const CannyOptions& options);

// The detector with up to min(threads, usable CPUs) threads (1: the calling thread only), reading the
// image where it lies: it works through bands of rows, each in strips of columns, keeping
// only a few rows of each intermediate image (with quantiles, m of the whole image too),
// and writes nothing but `edges`. The result
// is the same for every thread count. Throws std::invalid_argument for threads < 1 too.
void canny(CannyImage<std::uint8_t> image, const CannyOptions& options, std::uint8_t* edges, int threads);
void canny(CannyImage<std::uint16_t> image, const CannyOptions& options, std::uint8_t* edges, int threads);
void canny(CannyImage<float> image, const CannyOptions& options, std::uint8_t* edges, int threads);

namespace detail {
// The same with the given instruction set (tests run every one) and strips of `strip_width`
// columns (0: the detector's own widths; tests take narrow ones to cross many strips).
template <typename T>
void canny(CannyImage<T> image, const CannyOptions& options, std::uint8_t* edges, int threads, simd::Isa isa,
           int strip_width = 0);
}  // namespace detail

namespace reference {
// The plain definitions, whole images one step at a time (classic) or the composition of
// the module's stages (stages), which the fast paths match bit for bit.
void canny(CannyImage<float> image, const CannyOptions& options, std::uint8_t* edges);
}  // namespace reference

}  // namespace vision
