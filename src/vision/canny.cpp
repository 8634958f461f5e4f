#include "vision/canny.hpp"

#include <cstddef>
#include <vector>

namespace vision {

namespace {

// Gray levels of any supported depth as floats: every 8- and 16-bit level is exact.
template <typename T>
std::vector<float> to_float(Plane<T> image) {
    const std::size_t count = std::size_t(image.rows) * std::size_t(image.cols);
    return std::vector<float>(image.data, image.data + count);
}

}  // namespace

void canny(Plane<float> image, const CannyOptions& options, std::uint8_t* edges, int /*threads*/) {
    reference::canny(image, options, edges);
}

void canny(Plane<std::uint8_t> image, const CannyOptions& options, std::uint8_t* edges, int threads) {
    const std::vector<float> levels = to_float(image);
    canny(Plane<float>{levels.data(), image.rows, image.cols}, options, edges, threads);
}

void canny(Plane<std::uint16_t> image, const CannyOptions& options, std::uint8_t* edges, int threads) {
    const std::vector<float> levels = to_float(image);
    canny(Plane<float>{levels.data(), image.rows, image.cols}, options, edges, threads);
}

}  // namespace vision
