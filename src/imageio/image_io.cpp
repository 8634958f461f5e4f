/*
 * Converts gray images between OpenCV matrices and float tensors, reads them from disk and shows
 * them in a window. Reading decodes to one gray channel and goes through mat2tensor; showing goes
 * the other way, through tensor2mat and to_pixel, once the window check has passed. Both
 * conversions write their pixels into newly made storage.
 */
#include "imageio/image_io.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include "imageio/window_platform.hpp"

namespace imageio {

namespace {

std::uint8_t to_pixel(float v) {
    // Out of the int32 range (NaN included) the truncation itself would be undefined.
    if (!(std::fabs(v) < 2147483648.0f)) return 0;
    // The step through uint32 keeps the low 8 bits of a negative value: -2.5 truncates to -2,
    // which is 0xFFFFFFFE and gives 254.
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)) & 0xFFu);
}

}  // namespace

tensor::Tensor<float> mat2tensor(const cv::Mat& image) {
    if (image.empty()) throw std::runtime_error("mat2tensor: empty Mat");
    if (image.type() != CV_8UC1) throw std::runtime_error("mat2tensor: unsupported image format");
    // The elements have no defined values until the loops below have written each of them.
    auto t = tensor::Tensor<float>::uninitialized(image.rows, image.cols);
    for (int i = 0; i < image.rows; ++i) {
        const std::uint8_t* row = image.ptr<std::uint8_t>(i);
        for (int j = 0; j < image.cols; ++j) t.element(i, j) = static_cast<float>(row[j]);
    }
    return t;
}

cv::Mat tensor2mat(const tensor::Tensor<float>& t) {
    if (t.rank() != 2) throw std::runtime_error("tensor2mat: unsupported image format");
    cv::Mat image(t.dims()[0], t.dims()[1], CV_8UC1);
    for (int i = 0; i < image.rows; ++i) {
        std::uint8_t* row = image.ptr<std::uint8_t>(i);
        for (int j = 0; j < image.cols; ++j) row[j] = to_pixel(t.element(i, j));
    }
    return image;
}

tensor::Tensor<float> read_gray(const std::string& path) {
    const cv::Mat image = cv::imread(path, cv::IMREAD_GRAYSCALE);
    // imread reports a failure by an empty matrix, not by an exception.
    if (image.data == nullptr) throw std::runtime_error("read_gray: No image data");
    return mat2tensor(image);
}

void show_tensor(tensor::Tensor<float> t, std::string title, int delay_ms) {
    require_window_platform();
    // Converted before the window opens, so that a tensor it refuses leaves no empty window.
    const cv::Mat image = tensor2mat(t);
    cv::namedWindow(title, cv::WINDOW_AUTOSIZE);
    cv::imshow(title, image);
    // HighGUI draws the window while waitKey processes events, so imshow alone would show nothing.
    cv::waitKey(delay_ms);
}

}  // namespace imageio
