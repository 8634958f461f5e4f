#include "vision/image_files.hpp"

#include <climits>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "vision/image_files_messages.hpp"
#include "vision/jpeg_check.hpp"

namespace vision {

namespace {

// The codecs' lines joined into one, for an error message.
std::string one_line(const std::string& messages) {
    std::istringstream lines(messages);
    std::string line, joined;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        joined += (joined.empty() ? "" : "; ") + line;
    }
    return joined;
}

}  // namespace

cv::Mat decode_image(const unsigned char* data, std::size_t size) {
    // OpenCV decodes a JPEG cut short as if whole, filling the missing rows with gray.
    if (is_jpeg(data, size) && !jpeg_is_complete(data, size))
        throw std::invalid_argument("the JPEG data ends before the image does");
    if (size == 0) throw std::invalid_argument("the file is empty");
    if (size > INT_MAX) throw std::invalid_argument("the file is too large to decode (2 GiB or more)");
    // OpenCV only reads the bytes while decoding.
    const cv::Mat bytes(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(data));
    cv::Mat image;
    const std::string messages = capture_messages([&] {
        image = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH);
        // Depths other than 8 and 16 bits (floating-point TIFF, ...) are read as 8-bit
        // gray, as the module's own reader reads them.
        if (!image.empty() && image.depth() != CV_8U && image.depth() != CV_16U)
            image = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
    });
    if (image.empty()) {
        const std::string reason = one_line(messages);
        throw std::invalid_argument(reason.empty() ? "no image data" : "no image data (" + reason + ")");
    }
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
