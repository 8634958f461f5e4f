#include "vision/image_files.hpp"

#include <fstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "vision/jpeg_check.hpp"

namespace vision {

namespace {

// A JPEG file must reach its end marker: OpenCV decodes one cut short as if whole.
void require_whole_jpeg(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = file.tellg();
    std::vector<unsigned char> data(size > 0 ? static_cast<std::size_t>(size) : 0);
    file.seekg(0);
    char signature[2] = {};
    if (data.size() < 2 || !file.read(signature, 2) || !is_jpeg(reinterpret_cast<unsigned char*>(signature), 2)) return;
    data[0] = static_cast<unsigned char>(signature[0]);
    data[1] = static_cast<unsigned char>(signature[1]);
    file.read(reinterpret_cast<char*>(data.data() + 2), static_cast<std::streamsize>(data.size() - 2));
    if (!file || !jpeg_is_complete(data.data(), data.size()))
        throw std::invalid_argument("the JPEG data ends before the image does");
}

}  // namespace

cv::Mat read_image(const std::string& path) {
    cv::Mat image = cv::imread(path, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH);
    // Depths other than 8 and 16 bits (floating-point TIFF, ...) are read as 8-bit gray,
    // as the module's own reader reads them.
    if (!image.empty() && image.depth() != CV_8U && image.depth() != CV_16U) image = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (image.empty()) throw std::invalid_argument("no image data");
    require_whole_jpeg(path);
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
