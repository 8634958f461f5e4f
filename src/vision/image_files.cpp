#include "vision/image_files.hpp"

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

namespace vision {

cv::Mat read_image(const std::string& path) {
    cv::Mat image = cv::imread(path, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH);
    // Depths other than 8 and 16 bits (floating-point TIFF, ...) are read as 8-bit gray,
    // as the module's own reader reads them.
    if (!image.empty() && image.depth() != CV_8U && image.depth() != CV_16U) image = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (image.empty()) throw std::invalid_argument("no image data");
    return image;
}

std::vector<unsigned char> encode_image(const std::string& extension, const cv::Mat& image,
                                        const std::vector<int>& parameters) {
    std::vector<unsigned char> bytes;
    if (!cv::imencode(extension, image, bytes, parameters))
        throw std::invalid_argument("cannot encode the image as " + extension);
    return bytes;
}

}  // namespace vision
