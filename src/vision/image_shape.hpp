// Helpers shared by the stages that compare pixels without arithmetic.
#pragma once

#include <stdexcept>

#include "vision/edges.hpp"

namespace vision::detail {

// These stages address pixels with two indexes, so any other rank is refused up front,
// with the accessor's own message, before an extent that may not exist is read.
inline void require_rank_2(const Image& image) {
    if (image.rank() != 2) throw std::runtime_error("Error: incorrect number of indexes");
}

// The class code of one pixel value, written as selects so that loops of it vectorise.
KESTRIX_INLINE float classify(float v, float low, float high) {
    const float below_high = v >= low ? weak : none;
    return v >= high ? strong : below_high;
}

}  // namespace vision::detail
