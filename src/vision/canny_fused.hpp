// The band work of the fused detector in each mode (canny_classic.cpp, canny_stages.cpp),
// which canny.cpp spreads over threads. A band is a run of rows of m, the gradient
// magnitude, whose row i is output row i + b; its work reads the input rows it needs
// and writes only its own output rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tensor/simd.hpp"
#include "vision/canny.hpp"

namespace vision::detail {

// Output row i + b of the band row i of m, its border columns cleared; m's part starts at
// the returned pointer + b.
inline std::uint8_t* output_row(std::uint8_t* edges, std::ptrdiff_t stride, int i, int b) {
    std::uint8_t* row = edges + (i + b) * stride;
    std::fill_n(row, b, std::uint8_t{0});
    std::fill_n(row + stride - b, b, std::uint8_t{0});
    return row;
}

// Classic mode: classifies rows [first, end) of m into the output (nothing, weak, edge
// codes, with the row's border columns 0) and grows the band's edges within it.
template <typename T>
void classic_band(Plane<T> image, const CannyOptions& options, std::uint8_t* edges, int first, int end,
                  simd::Isa isa);

// Stages mode, first pass: over rows [first, end) of m, the largest magnitude that is not
// NaN (as the bits of that non-negative float, -1 when there is none), and the largest
// absolute finite value of the Sobel input that they read (0 when there is none).
struct BandExtremes {
    std::int32_t magnitude_bits = -1;
    float input = 0.0f;
};
template <typename T>
BandExtremes stages_band_extremes(Plane<T> image, int blur, int first, int end, simd::Isa isa);

// How the Sobel stage turns magnitudes into its results, from the extremes of all bands.
struct StageScale {
    bool no_gradient;  // every magnitude that is not NaN becomes 0
    float factor;      // otherwise each is multiplied by this
};
StageScale stage_scale(BandExtremes extremes);

// Stages mode, second pass: as classic_band, with the stages' suppression of the scaled
// magnitudes and their classes (the unkept pixels and the border of m count as value 0).
template <typename T>
void stages_band(Plane<T> image, const CannyOptions& options, StageScale scale, std::uint8_t* edges, int first,
                 int end, simd::Isa isa);

}  // namespace vision::detail
