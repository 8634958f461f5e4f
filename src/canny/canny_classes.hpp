// The detector on an image held in pieces (Dask's chunks), a block at a time: a block is a
// piece with a halo of its neighbours, wide enough that the detector's values for the
// piece's pixels are those of the whole image. What hysteresis and the quantiles need from
// the whole image comes from these: the classes of a piece's pixels before hysteresis, the
// counts of their magnitudes for the quantiles, and in stages mode the extremes that scale
// the magnitudes. Every value is computed by the whole-image detector's own band routines,
// so the bits are the same.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "canny/canny.hpp"

namespace vision {

// Where a block lies in the image, and the piece of it that is asked about.
struct CannyBlock {
    int top, left;                  // the block's first row and column in the image
    int image_rows, image_cols;     // the whole image's extents
    int piece_top, piece_bottom;    // the piece's rows [top, bottom) in the block
    int piece_left, piece_right;    // and its columns
};

// Stages mode: the largest magnitude that is not NaN (its bits, -1 when none) and the
// largest absolute finite value of the Sobel input; the largest of each over all pieces
// scales the whole image's magnitudes.
struct CannyExtremes {
    std::int32_t magnitude_bits = -1;
    float input = 0.0f;
};

// The piece's classes, one byte a pixel row after row: 0 nothing, 1 weak, 2 strong, as the
// detector classifies its pixels after suppression and before hysteresis (classic mode
// with options.low and options.high as thresholds, never quantiles; stages mode scaled by
// `extremes`, those of the whole image). Up to `threads` threads share the piece's rows.
template <typename T>
void canny_block_classes(CannyImage<T> block, const CannyOptions& options, const CannyBlock& place,
                         CannyExtremes extremes, std::uint8_t* classes, int threads);

// Classic mode: the counts that the quantiles are found from, of the magnitudes (not NaN)
// of the piece's pixels that may be edges: with no `bins` 65536 by their high 16 bits,
// else for each bin t 65536 from t × 65536 of those whose high bits are bins[t], by their
// low 16 bits.
template <typename T>
void canny_block_counts(CannyImage<T> block, const CannyOptions& options, const CannyBlock& place,
                        const std::vector<int>& bins, std::uint32_t* counts);

// Stages mode: the extremes of the magnitudes of the piece's pixels.
template <typename T>
CannyExtremes canny_block_extremes(Plane<T> block, int blur, const CannyBlock& place);

// The 8-connected components of the pixels of a rows × cols map of classes that are weak or
// strong (nonzero), as hysteresis joins them, numbered 1, 2, ... in the order of their
// first pixels row after row. Calls row(i, labels) for each row in order, labels[j] the
// number of pixel (i, j)'s component (0: nothing), and returns strong, strong[n] 1 when
// component n holds a strong pixel (2); strong[n] is set before row() first sees n, so
// row() may read it. Holds two rows of labels, not the map's.
using CannyRowLabels = std::function<void(int, const std::int32_t*, const std::vector<std::uint8_t>&)>;
std::vector<std::uint8_t> canny_components(const std::uint8_t* classes, int rows, int cols, const CannyRowLabels& row);

}  // namespace vision
