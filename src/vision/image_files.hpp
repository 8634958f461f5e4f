// Image files in and out as gray matrices, keeping 16-bit depth where a file has it.
//
// Failures: std::invalid_argument when data holds no decodable image or an image cannot
// be encoded in the asked format; OpenCV's own errors pass through.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace vision {

// The image file whose bytes are `data` as one gray channel: CV_16UC1 for 16-bit files,
// CV_8UC1 for every other file, with the same gray levels as read_gray. Colour becomes
// gray as OpenCV's grayscale reading does; alpha is ignored. JPEG data that ends before
// its image does is refused before decoding. What the codec libraries would print to
// standard error is kept off it; when nothing can be decoded, it is the error's reason.
cv::Mat decode_image(const unsigned char* data, std::size_t size);

// The image (CV_8UC1 or CV_16UC1) encoded in the format of `extension` (".png", ...),
// with OpenCV's writer parameters as (id, value) pairs.
std::vector<unsigned char> encode_image(const std::string& extension, const cv::Mat& image,
                                        const std::vector<int>& parameters);

}  // namespace vision
