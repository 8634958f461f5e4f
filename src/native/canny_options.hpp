// The detector's options from the names and numbers that the package passes, shared by
// kestrix._native's canny and kestrix._files's edges of a decoded file.
#pragma once

#include <string>

#include "canny/canny.hpp"

namespace kestrix::native {

// sigma < 0: `blur` passes instead. Throws std::invalid_argument for an unknown border or norm.
vision::CannyOptions canny_options(double low, double high, int blur, double sigma, const std::string& border,
                                   const std::string& norm, int aperture, bool quantiles, bool stages);

}  // namespace kestrix::native
