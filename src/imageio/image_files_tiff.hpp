// OpenCV 4.6 reads 64-bit floating-point TIFF files with one channel only: its colour
// conversion has no 64-bit case, so it fails on every colour one. Those are read here
// with libtiff itself.
#pragma once

#include <cstddef>

#include <opencv2/core/mat.hpp>

namespace imageio {

// The image of TIFF data whose pixels are three or four 64-bit floats stored together
// (R, G, B and perhaps alpha, in that order), as CV_64FC3 or CV_64FC4. Empty for any
// other data, or when libtiff cannot read it (its messages then go to standard error).
cv::Mat read_colour_double_tiff(const unsigned char* data, std::size_t size);

}  // namespace imageio
