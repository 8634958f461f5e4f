#include "imageio/image_files.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "imageio/image_files_messages.hpp"
#include "imageio/image_files_tiff.hpp"
#include "imageio/jpeg_check.hpp"

namespace imageio {

namespace {

// The codecs' lines joined into one, for an error message, each once (a file may be
// tried with more than one decoding).
std::string one_line(const std::string& messages) {
    std::istringstream lines(messages);
    std::vector<std::string> seen;
    std::string line, joined;
    while (std::getline(lines, line)) {
        if (line.empty() || std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
        joined += (joined.empty() ? "" : "; ") + line;
        seen.push_back(line);
    }
    return joined;
}

// Channels in the other order: OpenCV's B, G, R(, A) to R, G, B(, A) and back. Alpha
// stays where it is, or is dropped when `keep_alpha` is false; a single gray channel is
// copied into all three.
cv::Mat reordered(const cv::Mat& image, bool keep_alpha) {
    const int from = image.channels();
    const int to = from == 4 && keep_alpha ? 4 : 3;
    cv::Mat result(image.rows, image.cols, CV_MAKETYPE(image.depth(), to));
    std::vector<int> pairs;
    for (int c = 0; c < to; ++c) {
        const int source = from < 3 ? 0 : c < 3 ? 2 - c : c;
        pairs.insert(pairs.end(), {source, c});
    }
    cv::mixChannels(&image, 1, &result, 1, pairs.data(), pairs.size() / 2);
    return result;
}

// OpenCV reads floating-point TIFF files only with their own channels, so the gray of a
// colour one is made here, from the stored values: B, G, R(, A) to 0.299 R + 0.587 G +
// 0.114 B in double precision, rounded once to float.
template <typename T>
cv::Mat gray_of(const cv::Mat& image) {
    cv::Mat gray(image.rows, image.cols, CV_32FC1);
    const int channels = image.channels();
    for (int i = 0; i < image.rows; ++i) {
        const T* in = image.ptr<T>(i);
        float* out = gray.ptr<float>(i);
        for (int j = 0; j < image.cols; ++j) {
            const T* pixel = in + std::ptrdiff_t{j} * channels;
            const double value = channels < 3 ? double{pixel[0]} : 0.299 * pixel[2] + 0.587 * pixel[1] + 0.114 * pixel[0];
            out[j] = static_cast<float>(value);
        }
    }
    return gray;
}

cv::Mat floating_point(const cv::Mat& image, bool color) {
    if (!color) return image.depth() == CV_64F ? gray_of<double>(image) : gray_of<float>(image);
    cv::Mat single;
    image.convertTo(single, CV_32F);
    return reordered(single, false);
}

bool is_floating_point(const cv::Mat& image) { return image.depth() == CV_32F || image.depth() == CV_64F; }

cv::Mat decode(const cv::Mat& bytes, bool color) {
    const int channels = color ? cv::IMREAD_COLOR : cv::IMREAD_GRAYSCALE;
    cv::Mat image = cv::imdecode(bytes, channels | cv::IMREAD_ANYDEPTH);
    if (!image.empty() && (image.depth() == CV_8U || image.depth() == CV_16U))
        return color ? reordered(image, false) : image;
    // Floating-point files as they are stored; OpenCV cannot change their channels.
    const cv::Mat stored = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    if (!stored.empty() && is_floating_point(stored)) return floating_point(stored, color);
    const cv::Mat colour = read_colour_double_tiff(bytes.ptr(), bytes.total());
    if (!colour.empty()) return floating_point(reordered(colour, true), color);  // to OpenCV's order
    // Other depths (signed integers, ...) are read as 8-bit, as the module's own reader
    // reads them.
    if (!image.empty()) image = cv::imdecode(bytes, channels);
    return color && !image.empty() ? reordered(image, false) : image;
}

}  // namespace

cv::Mat decode_image(const unsigned char* data, std::size_t size, bool color) {
    // OpenCV decodes a JPEG cut short as if whole, filling the missing rows with gray.
    if (is_jpeg(data, size) && !jpeg_is_complete(data, size))
        throw std::invalid_argument("the JPEG data ends before the image does");
    if (size == 0) throw std::invalid_argument("the file is empty");
    if (size > INT_MAX) throw std::invalid_argument("the file is too large to decode (2 GiB or more)");
    // OpenCV only reads the bytes while decoding.
    const cv::Mat bytes(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(data));
    cv::Mat image;
    const std::string messages = capture_messages([&] { image = decode(bytes, color); });
    if (image.empty()) {
        const std::string reason = one_line(messages);
        throw std::invalid_argument(reason.empty() ? "no image data" : "no image data (" + reason + ")");
    }
    return image;
}

std::vector<unsigned char> encode_image(const std::string& extension, const cv::Mat& image,
                                        const std::vector<int>& parameters) {
    std::vector<unsigned char> bytes;
    const cv::Mat stored = image.channels() == 1 ? image : reordered(image, true);
    if (!cv::imencode(extension, stored, bytes, parameters))
        throw std::invalid_argument("cannot encode the image as " + extension);
    return bytes;
}

}  // namespace imageio
