// Image files in and out as gray matrices, keeping 16-bit depth where a file has it.
//
// Failures: std::invalid_argument when a file holds no decodable image or an image cannot
// be encoded in the asked format; OpenCV's own errors pass through.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace vision {

// The image at `path` as one gray channel: CV_16UC1 for 16-bit files, CV_8UC1 for every
// other file, with the same gray levels as read_gray. Colour becomes gray as OpenCV's
// grayscale reading does; alpha is ignored.
cv::Mat read_image(const std::string& path);

// The image (CV_8UC1 or CV_16UC1) encoded in the format of `extension` (".png", ...),
// with OpenCV's writer parameters as (id, value) pairs.
std::vector<unsigned char> encode_image(const std::string& extension, const cv::Mat& image,
                                        const std::vector<int>& parameters);

}  // namespace vision
