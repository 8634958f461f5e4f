#include "vision/image_io.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <xcb/xcb.h>

namespace vision {

namespace {

std::uint8_t to_pixel(float v) {
    // Out of the int32 range (NaN included) the truncation itself would be undefined.
    if (!(std::fabs(v) < 2147483648.0f)) return 0;
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)) & 0xFFu);
}

// OpenCV's window back end (Qt on X11) aborts the process when it finds no display, so
// make sure one answers first. A Qt platform chosen explicitly other than xcb (offscreen,
// wayland, ...) needs no X server.
void require_display() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0' && std::string_view(platform).substr(0, 3) != "xcb") return;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        throw std::runtime_error("imshow: no display available (DISPLAY is not set)");
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    if (!reachable) throw std::runtime_error(std::string("imshow: cannot connect to display ") + display);
}

}  // namespace

tensor::Tensor<float> mat2tensor(const cv::Mat& image) {
    if (image.empty()) throw std::runtime_error("mat2tensor: empty Mat");
    if (image.type() != CV_8UC1) throw std::runtime_error("mat2tensor: unsupported image format");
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
    if (image.data == nullptr) throw std::runtime_error("read_gray: No image data");
    return mat2tensor(image);
}

void show_tensor(tensor::Tensor<float> t, std::string title, int delay_ms) {
    require_display();
    cv::namedWindow(title, cv::WINDOW_AUTOSIZE);
    cv::imshow(title, tensor2mat(t));
    cv::waitKey(delay_ms);
}

}  // namespace vision
