// Helpers shared by the stages: tensors seen as views, and pixel classes.
#pragma once

#include <cstddef>
#include <stdexcept>

#include "stages/stages.hpp"

namespace vision::detail {

// These stages address pixels with two indexes, so any other rank is refused up front,
// with the accessor's own message, before an extent that may not exist is read.
inline void require_rank_2(const Image& image) {
    if (image.rank() != 2) throw std::runtime_error("Error: incorrect number of indexes");
}

// The elements of a rank-2 tensor as a view, for the stages that work on views.
inline ImageView view_of(const Image& image) { return {image.data(), image.dims()[0], image.dims()[1]}; }

// The view of a tensor for the stages that refuse other ranks as require_rank_2 does.
inline ImageView checked_view(const Image& image) {
    require_rank_2(image);
    return view_of(image);
}

// The byte map of hysterisis holds the image with a border of one pixel all round, row
// after row, and one spare byte after it. Its sizes and offsets are std::ptrdiff_t and
// std::size_t: cols + 2 alone overflows int for the widest images a tensor may hold.
struct BorderedMap {
    std::ptrdiff_t stride;  // from one row to the next: cols + 2
    std::size_t size;       // (rows + 2) × stride, without the spare byte
};

inline BorderedMap bordered_map(int rows, int cols) {
    const std::ptrdiff_t stride = std::ptrdiff_t{cols} + 2;
    return {stride, (std::size_t(rows) + 2) * std::size_t(stride)};
}

// The class code of one pixel value, written as selects so that loops of it vectorise.
KESTRIX_INLINE float classify(float v, float low, float high) {
    const float below_high = v >= low ? weak : none;
    return v >= high ? strong : below_high;
}

}  // namespace vision::detail
