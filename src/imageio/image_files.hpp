// Image files in and out as matrices of gray levels or of RGB colour.
//
// Failures: std::invalid_argument when data holds no decodable image or an image cannot
// be encoded in the asked format; OpenCV's own errors pass through.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace imageio {

// The image file whose bytes are `data`.
//
// Gray (`color` false): one channel, with the same gray levels as read_gray for 8-bit
// files. Colour becomes gray as OpenCV's grayscale reading does (0.299 R + 0.587 G +
// 0.114 B); alpha is ignored.
// Colour (`color` true): three channels in R, G, B order; a gray file gives three equal
// channels and alpha is dropped.
// Depth: CV_16U for 16-bit files, CV_32F for floating-point ones (32- or 64-bit TIFF;
// their colour becomes gray as above, computed in double precision and rounded once),
// CV_8U for every other file.
//
// JPEG data that ends before its image does is refused before decoding. What the codec
// libraries would print to standard error is kept off it; when nothing can be decoded,
// it is the error's reason.
cv::Mat decode_image(const unsigned char* data, std::size_t size, bool color);

// The image (CV_8U or CV_16U; one channel, or three or four in R, G, B(, A) order)
// encoded in the format of `extension` (".png", ...), with OpenCV's writer parameters as
// (id, value) pairs.
std::vector<unsigned char> encode_image(const std::string& extension, const cv::Mat& image,
                                        const std::vector<int>& parameters);

}  // namespace imageio
