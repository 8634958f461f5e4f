#include "vision/canny.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/parallel.hpp"
#include "vision/canny_checks.hpp"
#include "vision/canny_flood.hpp"
#include "vision/canny_fused.hpp"

namespace vision {

namespace detail {

// Bands of rows of m, each classified, flooded and finished by one task (several at once
// when threads allow), then the growth across the rows where bands meet. The stages mode needs the largest magnitude first: a pass over the bands
// finds it, and the second pass computes the band's rows again rather than keeping four
// bytes per pixel between the passes (reading them back would cost more than the
// arithmetic, memory being the slower of the two here).
template <typename T>
void canny(Plane<T> image, const CannyOptions& options, std::uint8_t* edges, int threads, simd::Isa isa) {
    check_canny_arguments(image.rows, image.cols, options);
    if (threads < 1) throw std::invalid_argument("canny: threads must be >= 1, got " + std::to_string(threads));
    const int b = canny_margin(options.blur);
    const int rows = image.rows - 2 * b;
    const std::ptrdiff_t stride = image.cols;
    const std::vector<int> bands = canny_bands(rows, threads);
    const int count = int(bands.size()) - 1;
    const auto band = [&](int k) { return std::pair{bands[std::size_t(k)], bands[std::size_t(k) + 1]}; };

    std::fill_n(edges, b * stride, std::uint8_t{0});
    std::fill_n(edges + (b + rows) * stride, b * stride, std::uint8_t{0});
    if (options.mode == CannyMode::classic) {
        parallel::for_each_task(count, threads, [&](int k) {
            const auto [first, end] = band(k);
            classic_band(image, options, edges, first, end, isa);
        });
    } else {
        std::vector<BandExtremes> extremes(static_cast<std::size_t>(count));
        parallel::for_each_task(count, threads, [&](int k) {
            const auto [first, end] = band(k);
            extremes[std::size_t(k)] = stages_band_extremes(image, options.blur, first, end, isa);
        });
        BandExtremes all;
        for (const BandExtremes& e : extremes) {
            all.magnitude_bits = std::max(all.magnitude_bits, e.magnitude_bits);
            all.input = std::max(all.input, e.input);
        }
        const StageScale scale = stage_scale(all);
        parallel::for_each_task(count, threads, [&](int k) {
            const auto [first, end] = band(k);
            stages_band(image, options, scale, edges, first, end, isa);
        });
    }
    std::vector<int> meeting_rows;
    for (int k = 1; k < count; ++k) meeting_rows.push_back(bands[std::size_t(k)] + b);
    flood_across(edges, stride, image.cols, image.rows, meeting_rows, isa);
}

template void canny(Plane<std::uint8_t>, const CannyOptions&, std::uint8_t*, int, simd::Isa);
template void canny(Plane<std::uint16_t>, const CannyOptions&, std::uint8_t*, int, simd::Isa);
template void canny(Plane<float>, const CannyOptions&, std::uint8_t*, int, simd::Isa);

}  // namespace detail

namespace {

// Bands are cut for the threads that will run: a count past the CPUs would only cut more,
// shorter bands, each recomputing its neighbours' rows.
int usable_threads(int threads) { return std::min(threads, parallel::usable_cpus()); }

}  // namespace

void canny(Plane<std::uint8_t> image, const CannyOptions& options, std::uint8_t* edges, int threads) {
    detail::canny(image, options, edges, usable_threads(threads), simd::best_isa());
}

void canny(Plane<std::uint16_t> image, const CannyOptions& options, std::uint8_t* edges, int threads) {
    detail::canny(image, options, edges, usable_threads(threads), simd::best_isa());
}

void canny(Plane<float> image, const CannyOptions& options, std::uint8_t* edges, int threads) {
    detail::canny(image, options, edges, usable_threads(threads), simd::best_isa());
}

}  // namespace vision
