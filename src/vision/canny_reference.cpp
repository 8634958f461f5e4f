/*
 * Runs the whole detector on complete images held in memory, one step after another on the calling
 * thread. The entry point checks the arguments first, because the later steps subtract borders
 * from the image size without testing it. Classic mode copies the input into a Grid, then blurs,
 * takes gradients, suppresses and floods from a queue. Each correlation returns a smaller grid, so
 * positions shift inwards until write_canny_edges adds the margin back. Stages mode chains the
 * module's stage functions and shares only that last placement.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "vision/canny.hpp"
#include "vision/canny_checks.hpp"
#include "vision/edges.hpp"

namespace vision::reference {

namespace {

// A rows × cols grid of values, addressed (i, j) with i the row.
template <typename T>
struct Grid {
    std::ptrdiff_t rows, cols;
    std::vector<T> values;
    // Neither r nor c may be negative, since the product is cast to an unsigned size.
    Grid(std::ptrdiff_t r, std::ptrdiff_t c, T fill = T{}) : rows(r), cols(c), values(std::size_t(r * c), fill) {}
    T& operator()(std::ptrdiff_t i, std::ptrdiff_t j) { return values[std::size_t(i * cols + j)]; }
    T operator()(std::ptrdiff_t i, std::ptrdiff_t j) const { return values[std::size_t(i * cols + j)]; }
};

// Valid correlation with a square kernel, each sum from +0 in kernel row-major order.
template <std::ptrdiff_t K>
Grid<float> correlate(const Grid<float>& in, const float (&kernel)[K][K]) {
    // Each side shrinks by K - 1: a 7 × 7 image with one blur pass goes to 3 × 3, then to 1 × 1
    // after Sobel.
    Grid<float> out(in.rows - K + 1, in.cols - K + 1);
    for (std::ptrdiff_t i = 0; i < out.rows; ++i)
        for (std::ptrdiff_t j = 0; j < out.cols; ++j) {
            float sum = 0.0f;
            // Float sums depend on their order, and a zero weight still matters: infinity times 0
            // is NaN, which has to reach the sum.
            for (std::ptrdiff_t m = 0; m < K; ++m)
                for (std::ptrdiff_t n = 0; n < K; ++n) sum += in(i + m, j + n) * kernel[m][n];
            out(i, j) = sum;
        }
    return out;
}

enum class Line { horizontal, vertical, falling, rising };  // falling: up-left to down-right

Line sector(float gx, float gy) {
    const float ax = std::fabs(gx), ay = std::fabs(gy);
    // A zero gradient lands here, as 0 <= 0. With gx = 10, gy = 3 is horizontal (3 <= 4.14), gy =
    // 30 vertical (30 >= 24.14) and gy = 10 falling.
    if (ay <= ax * canny_tan_22_5) return Line::horizontal;
    if (ay >= ax * canny_tan_67_5) return Line::vertical;
    return (gx > 0 && gy > 0) || (gx < 0 && gy < 0) ? Line::falling : Line::rising;
}

// The neighbour offsets (di, dj) before a pixel on each line; the one after is opposite.
std::pair<int, int> before(Line line) {
    switch (line) {
        case Line::horizontal: return {0, -1};
        case Line::vertical: return {-1, 0};
        case Line::falling: return {-1, -1};
        case Line::rising: return {-1, 1};
    }
    return {0, 0};
}

void classic(const Grid<float>& image, const CannyOptions& options, std::uint8_t* edges) {
    float blur_weights[5][5];
    // Dividing each weight first, rather than the finished sum, fixes the rounding that
    // blur_weights() must reproduce.
    for (int m = 0; m < 5; ++m)
        for (int n = 0; n < 5; ++n) blur_weights[m][n] = canny_blur_weights[m][n] / 159.0f;
    Grid<float> blurred = image;
    for (int pass = 0; pass < options.blur; ++pass) blurred = correlate(blurred, blur_weights);
    const Grid<float> gx = correlate(blurred, canny_sobel_x), gy = correlate(blurred, canny_sobel_y);

    Grid<float> magnitude(gx.rows, gx.cols);
    for (std::ptrdiff_t i = 0; i < gx.rows; ++i)
        for (std::ptrdiff_t j = 0; j < gx.cols; ++j) magnitude(i, j) = std::sqrt(gx(i, j) * gx(i, j) + gy(i, j) * gy(i, j));

    enum Class : std::uint8_t { nothing, weak, strong };
    Grid<std::uint8_t> classes(gx.rows, gx.cols, nothing);
    std::deque<std::pair<std::ptrdiff_t, std::ptrdiff_t>> queue;
    for (std::ptrdiff_t i = 1; i + 1 < gx.rows; ++i)
        for (std::ptrdiff_t j = 1; j + 1 < gx.cols; ++j) {
            const auto [di, dj] = before(sector(gx(i, j), gy(i, j)));
            const float m = magnitude(i, j);
            // The uneven pair keeps one pixel of a two-pixel plateau: in 3, 7, 7, 2 the first 7
            // passes and the second fails 7 > 7. The negated form also drops NaN, whose
            // comparisons are all false.
            if (!(m > magnitude(i + di, j + dj) && m >= magnitude(i - di, j - dj))) continue;
            if (m >= options.high) {
                classes(i, j) = strong;
                queue.emplace_back(i, j);
            } else if (m >= options.low) {
                classes(i, j) = weak;
            }
        }
    // Reachability from the strong pixels through weak ones: a weak pixel becomes strong
    // as it is queued, so none is queued twice.
    while (!queue.empty()) {
        const auto [i, j] = queue.front();
        queue.pop_front();
        for (std::ptrdiff_t di = -1; di <= 1; ++di)
            for (std::ptrdiff_t dj = -1; dj <= 1; ++dj) {
                const std::ptrdiff_t m = i + di, n = j + dj;
                // The centre pixel needs no special case, being strong already.
                if (m < 0 || m >= gx.rows || n < 0 || n >= gx.cols || classes(m, n) != weak) continue;
                classes(m, n) = strong;
                queue.emplace_back(m, n);
            }
    }
    write_canny_edges(image.cols, options.blur, classes.rows, classes.cols,
                      [&](std::ptrdiff_t i, std::ptrdiff_t j) { return classes(i, j) == strong; }, edges);
}

void stages(Plane<float> image, const CannyOptions& options, std::uint8_t* edges) {
    const simd::Isa isa = simd::best_isa();
    const Image blurred = options.blur > 0 ? detail::gaussian_blur(image, options.blur, isa, false) : Image();
    // The view borrows its pixels, so `blurred` has to outlive it.
    const ImageView source =
        options.blur > 0 ? ImageView{blurred.data(), blurred.dims()[0], blurred.dims()[1]} : image;
    const Image gradient = detail::sobel_operator(source, isa);
    const Image thin = detail::non_max_suppression(ImageView{gradient.data(), gradient.dims()[0], gradient.dims()[1]}, isa);
    const Image map = detail::hysterisis(ImageView{thin.data(), thin.dims()[0], thin.dims()[1]}, options.low,
                                         options.high, isa);
    const std::ptrdiff_t rows = map.dims()[0], cols = map.dims()[1];
    write_canny_edges(image.cols, options.blur, rows, cols,
                      [&](std::ptrdiff_t i, std::ptrdiff_t j) { return map.data()[i * cols + j] == strong; }, edges);
}

}  // namespace

void canny(Plane<float> image, const CannyOptions& options, std::uint8_t* edges) {
    check_canny_arguments(image.rows, image.cols, options);
    if (options.mode == CannyMode::stages) return stages(image, options, edges);
    Grid<float> grid(image.rows, image.cols);
    // One flat copy works because the image's rows lie back to back, without padding.
    std::copy(image.data, image.data + grid.values.size(), grid.values.begin());
    classic(grid, options, edges);
}

}  // namespace vision::reference
