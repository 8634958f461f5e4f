#include "canny/canny.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/parallel.hpp"
#include "canny/canny_checks.hpp"
#include "canny/canny_flood.hpp"
#include "canny/canny_fused.hpp"
#include "canny/canny_levels.hpp"
#include "canny/canny_quantiles.hpp"

namespace vision {

int canny_smoothing_radius(const CannyOptions& options) {
    if (!uses_sigma(options)) return 2 * options.blur;
    return options.sigma > 0 ? gaussian_radius(options.sigma) : 0;
}

int canny_margin(const CannyOptions& options) {
    return canny_smoothing_radius(options) + sobel_weights(options.aperture).h;
}

namespace detail {

namespace {

// The stages mode: bands of rows of its m, with a first pass over them for the largest
// magnitude. The second pass computes the band's rows again rather than keeping four
// bytes per pixel between the passes (reading them back would cost more than the
// arithmetic, memory being the slower of the two here).
template <typename T>
void stages(Plane<T> image, const CannyOptions& options, std::uint8_t* edges, int threads, simd::Isa isa,
            int strip_width) {
    const int b = stages_margin(options.blur);
    const int rows = image.rows - 2 * b;
    const std::ptrdiff_t stride = image.cols;
    const std::vector<int> bands = canny_bands(rows, threads);
    const int count = int(bands.size()) - 1;
    std::fill_n(edges, b * stride, std::uint8_t{0});
    std::fill_n(edges + (b + rows) * stride, b * stride, std::uint8_t{0});
    std::vector<BandExtremes> extremes(static_cast<std::size_t>(count));
    parallel::for_each_task(count, threads, [&](int k) {
        const auto [first, end] = band(bands, k);
        extremes[std::size_t(k)] = stages_band_extremes(image, options.blur, first, end, isa, strip_width);
    });
    BandExtremes all;
    for (const BandExtremes& e : extremes) {
        all.magnitude_bits = std::max(all.magnitude_bits, e.magnitude_bits);
        all.input = std::max(all.input, e.input);
    }
    const StageScale scale = stage_scale(all);
    std::vector<PendingPixels> pending(static_cast<std::size_t>(count));
    parallel::for_each_task(count, threads, [&](int k) {
        const auto [first, end] = band(bands, k);
        stages_band(image, options, scale, edges, first, end, isa, strip_width, pending[std::size_t(k)]);
    });
    flood_across(edges, stride, image.cols, pending, threads);
}

// The classic mode: bands of rows of m classify into the output, grow their edges, then
// the growth across the rows where bands meet.
template <typename T>
void classic(CannyImage<T> image, const CannyOptions& options, std::uint8_t* edges, int threads, simd::Isa isa,
             int strip_width) {
    ClassicPlan plan(options);
    plan.strip_width = strip_width;
    const int rows = image.rows, cols = image.cols;
    const int inset = options.border == CannyBorder::valid ? canny_margin(options) + 1 : 0;
    const ClassicRegion region{inset, rows - inset, inset, cols - inset};
    const std::vector<int> bands = canny_bands(rows, threads);
    const int count = int(bands.size()) - 1;
    // Without a mask or a frame the classification writes every pixel; otherwise each band
    // clears its own rows first.
    const bool clear = inset > 0 || image.mask != nullptr;
    std::vector<PendingPixels> pending(static_cast<std::size_t>(count));
    if (options.quantiles) {
        if (!classify_by_quantiles(image, options, plan, region, bands, threads, isa, clear, edges, pending)) {
            std::fill_n(edges, std::ptrdiff_t(rows) * cols, std::uint8_t{0});
            return;
        }
    } else {
        const float low = float(options.low), high = float(options.high);
        parallel::for_each_task(count, threads, [&](int k) {
            const auto [first, end] = band(bands, k);
            if (clear) clear_rows(edges, cols, first, end);
            classic_band(image, plan, region, low, high, edges, cols, first, end, isa, pending[std::size_t(k)]);
        });
    }
    flood_across(edges, cols, cols, pending, threads);
}

void check_threads(int threads) {
    if (threads < 1) throw std::invalid_argument("canny: threads must be >= 1, got " + std::to_string(threads));
}

}  // namespace

template <typename T>
void canny(CannyImage<T> image, const CannyOptions& options, std::uint8_t* edges, int threads, simd::Isa isa,
           int strip_width) {
    check_canny_arguments(image.rows, image.cols, image.channels, image.mask != nullptr, options);
    check_threads(threads);
    if (options.mode == CannyMode::stages)
        stages(Plane<T>{image.data, image.rows, image.cols}, options, edges, threads, isa,
               strip_width > 0 ? strip_width : canny_strip_width);
    else
        classic(image, options, edges, threads, isa, strip_width);
}

template void canny(CannyImage<std::uint8_t>, const CannyOptions&, std::uint8_t*, int, simd::Isa, int);
template void canny(CannyImage<std::uint16_t>, const CannyOptions&, std::uint8_t*, int, simd::Isa, int);
template void canny(CannyImage<float>, const CannyOptions&, std::uint8_t*, int, simd::Isa, int);

}  // namespace detail

namespace {

// Bands are cut for the threads that will run: a count past the CPUs would only cut more,
// shorter bands, each recomputing its neighbours' rows.
int usable_threads(int threads) { return std::min(threads, parallel::usable_cpus()); }

}  // namespace

void canny(CannyImage<std::uint8_t> image, const CannyOptions& options, std::uint8_t* edges, int threads) {
    detail::canny(image, options, edges, usable_threads(threads), simd::best_isa());
}

void canny(CannyImage<std::uint16_t> image, const CannyOptions& options, std::uint8_t* edges, int threads) {
    detail::canny(image, options, edges, usable_threads(threads), simd::best_isa());
}

void canny(CannyImage<float> image, const CannyOptions& options, std::uint8_t* edges, int threads) {
    detail::canny(image, options, edges, usable_threads(threads), simd::best_isa());
}

}  // namespace vision
