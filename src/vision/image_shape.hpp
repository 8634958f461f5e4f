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

// The class code of one pixel value.
inline float classify(float v, float low, float high) {
    if (v >= high) return strong;
    if (v >= low) return weak;
    return none;
}

}  // namespace vision::detail
