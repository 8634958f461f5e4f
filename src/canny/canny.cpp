#include "canny/canny.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "tensor/parallel.hpp"
#include "canny/canny_checks.hpp"
#include "canny/canny_flood.hpp"
#include "canny/canny_fused.hpp"
#include "canny/canny_levels.hpp"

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

using Bands = std::vector<int>;

std::pair<int, int> band(const Bands& bands, int k) { return {bands[std::size_t(k)], bands[std::size_t(k) + 1]}; }

// The stages mode: bands of rows of its m, with a first pass over them for the largest
// magnitude. The second pass computes the band's rows again rather than keeping four
// bytes per pixel between the passes (reading them back would cost more than the
// arithmetic, memory being the slower of the two here).
template <typename T>
void stages(Plane<T> image, const CannyOptions& options, std::uint8_t* edges, int threads, simd::Isa isa) {
    const int b = stages_margin(options.blur);
    const int rows = image.rows - 2 * b;
    const std::ptrdiff_t stride = image.cols;
    const Bands bands = canny_bands(rows, threads);
    const int count = int(bands.size()) - 1;
    std::fill_n(edges, b * stride, std::uint8_t{0});
    std::fill_n(edges + (b + rows) * stride, b * stride, std::uint8_t{0});
    std::vector<BandExtremes> extremes(static_cast<std::size_t>(count));
    parallel::for_each_task(count, threads, [&](int k) {
        const auto [first, end] = band(bands, k);
        extremes[std::size_t(k)] = stages_band_extremes(image, options.blur, first, end, isa);
    });
    BandExtremes all;
    for (const BandExtremes& e : extremes) {
        all.magnitude_bits = std::max(all.magnitude_bits, e.magnitude_bits);
        all.input = std::max(all.input, e.input);
    }
    const StageScale scale = stage_scale(all);
    parallel::for_each_task(count, threads, [&](int k) {
        const auto [first, end] = band(bands, k);
        stages_band(image, options, scale, edges, first, end, isa);
    });
    std::vector<int> meeting_rows;
    for (int k = 1; k < count; ++k) meeting_rows.push_back(bands[std::size_t(k)] + b);
    flood_across(edges, stride, image.cols, image.rows, meeting_rows, isa);
}

// The value of rank `rank` among the counted magnitudes: its high 16 bits from `high`
// (65536 counts), its low 16 bits from the counts of that bin's low bits.
int bin_of_rank(const std::vector<std::uint64_t>& counts, std::size_t offset, std::uint64_t& rank) {
    for (int bin = 0; bin < 65536; ++bin) {
        const std::uint64_t here = counts[offset + std::size_t(bin)];
        if (rank < here) return bin;
        rank -= here;
    }
    return 65535;  // not reached: the rank is below the total
}

// Sets to nothing rows [first, end) of the classic mode's map, where its classification
// leaves pixels unwritten: outside the region of the "valid" border and, with a mask, in
// blocks that the mask leaves out.
void clear_rows(std::uint8_t* map, int cols, int first, int end) {
    std::memset(map + std::ptrdiff_t(first) * cols, 0, std::size_t(end - first) * std::size_t(cols));
}

// The bands' counts, `size` of them, summed into 64 bits: count_band(k, part) adds those
// of band k to `part`.
template <typename CountBand>
std::vector<std::uint64_t> summed_counts(const Bands& bands, std::size_t size, int threads, CountBand count_band) {
    const int count = int(bands.size()) - 1;
    std::vector<std::vector<std::uint32_t>> parts(std::size_t(count), std::vector<std::uint32_t>(size, 0));
    parallel::for_each_task(count, threads, [&](int k) { count_band(k, parts[std::size_t(k)].data()); });
    std::vector<std::uint64_t> total(size, 0);
    for (const auto& part : parts)
        for (std::size_t n = 0; n < size; ++n) total[n] += part[n];
    return total;
}

// For each bin t, the magnitudes of `values` (kept_magnitudes') whose high 16 bits are
// bins[t], counted by their low 16 bits (65536 counts from t × 65536).
std::vector<std::uint64_t> low_half_counts(const float* values, int cols, const Bands& bands, const int (&bins)[2],
                                           int threads) {
    return summed_counts(bands, 2 * 65536, threads, [&](int k, std::uint32_t* part) {
        const auto [first, end] = band(bands, k);
        const std::uint32_t wanted[2] = {std::uint32_t(bins[0]), std::uint32_t(bins[1])};
        const float* row_values = values + std::ptrdiff_t(first) * cols;
        const std::ptrdiff_t count = std::ptrdiff_t(end - first) * cols;
        const auto high_half = [row_values](std::ptrdiff_t n) {
            return (std::bit_cast<std::uint32_t>(row_values[n]) & 0x7fffffffu) >> 16;
        };
        // Few values lie in either bin: runs of 64 without one are passed over at once.
        constexpr std::ptrdiff_t run = 64;
        for (std::ptrdiff_t start = 0; start < count; start += run) {
            const std::ptrdiff_t stop = std::min(start + run, count);
            unsigned any = 0;
            for (std::ptrdiff_t n = start; n < stop; ++n) any |= (high_half(n) == wanted[0]) | (high_half(n) == wanted[1]);
            if (any == 0) continue;
            for (std::ptrdiff_t n = start; n < stop; ++n) {
                if (std::isnan(row_values[n])) continue;
                const std::uint32_t low_half = std::bit_cast<std::uint32_t>(row_values[n]) & 0xffffu;
                for (std::size_t t = 0; t < 2; ++t)
                    if (high_half(n) == wanted[t]) ++part[t * 65536 + low_half];
            }
        }
    });
}

// The thresholds that are the quantiles low and high of the magnitudes of the pixels that
// may be edges: the order statistics of ranks floor(q (N - 1)), from `high_bits`, the
// count of their bits' high halves, and then of the low halves in the two bins that hold
// them. False when there is no such magnitude.
bool quantile_thresholds(const float* values, int cols, const std::vector<std::uint64_t>& high_bits,
                         const CannyOptions& options, const Bands& bands, int threads, float& low, float& high) {
    std::uint64_t population = 0;
    for (std::uint64_t c : high_bits) population += c;
    if (population == 0) return false;
    std::uint64_t ranks[2];
    int bins[2];
    const double qs[2] = {options.low, options.high};
    for (int t = 0; t < 2; ++t) {
        ranks[t] = std::uint64_t(std::floor(qs[t] * double(population - 1)));
        bins[t] = bin_of_rank(high_bits, 0, ranks[t]);
    }
    const std::vector<std::uint64_t> low_bits = low_half_counts(values, cols, bands, bins, threads);
    float* thresholds[2] = {&low, &high};
    for (int t = 0; t < 2; ++t) {
        const int low_half = bin_of_rank(low_bits, std::size_t(t) * 65536, ranks[t]);
        *thresholds[t] = std::bit_cast<float>(std::uint32_t(bins[t]) << 16 | std::uint32_t(low_half));
    }
    return true;
}

// A buffer of `count` elements, left uninitialised, in pages of 2 MB where the system
// has them: the first touch of a fresh page costs a fault, and in pages of 4 KB a buffer
// of tens of megabytes pays thousands of them.
template <typename T>
class LargeBuffer {
public:
    explicit LargeBuffer(std::size_t count) {
        constexpr std::size_t huge_page = std::size_t{1} << 21;
        const std::size_t bytes = (count * sizeof(T) + huge_page - 1) / huge_page * huge_page;
        data_.reset(static_cast<T*>(std::aligned_alloc(huge_page, bytes)));
        if (!data_) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        madvise(data_.get(), bytes, MADV_HUGEPAGE);  // advice only: failing changes nothing
#endif
    }
    T* get() const { return data_.get(); }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T[], Free> data_;
};

// The classic mode with quantiles into the map, flooded band by band: m and the
// suppression's verdict are computed once, kept for the whole image (four bytes a pixel)
// while the thresholds are found, then classified. False when no pixel may be an edge.
template <typename T>
bool classify_by_quantiles(CannyImage<T> image, const CannyOptions& options, const ClassicPlan& plan,
                           const ClassicRegion& region, const Bands& bands, int threads, simd::Isa isa,
                           bool clear, std::uint8_t* map) {
    const int rows = image.rows, cols = image.cols;
    // Every row is written by kept_magnitudes.
    const LargeBuffer<float> values(std::size_t(rows) * std::size_t(cols));
    // The counts of the NaN, last, are left out.
    std::vector<std::uint64_t> high_bits = summed_counts(bands, 65537, threads, [&](int k, std::uint32_t* part) {
        const auto [first, end] = band(bands, k);
        kept_magnitudes(image, plan, region, first, end, values.get(), part, isa);
    });
    high_bits.pop_back();
    float low = 0, high = 0;
    if (!quantile_thresholds(values.get(), cols, high_bits, options, bands, threads, low, high)) return false;
    parallel::for_each_task(int(bands.size()) - 1, threads, [&](int k) {
        const auto [first, end] = band(bands, k);
        if (clear) clear_rows(map, cols, first, end);
        classify_kept(values.get(), cols, region, low, high, map, cols, first, end, isa);
        flood_band(map, cols, cols, first, end, first > 0, end < rows, isa);
    });
    return true;
}

// The classic mode: bands of rows of m classify into the output, grow their edges, then
// the growth across the rows where bands meet.
template <typename T>
void classic(CannyImage<T> image, const CannyOptions& options, std::uint8_t* edges, int threads, simd::Isa isa) {
    const ClassicPlan plan(options);
    const int rows = image.rows, cols = image.cols;
    const int inset = options.border == CannyBorder::valid ? canny_margin(options) + 1 : 0;
    const ClassicRegion region{inset, rows - inset, inset, cols - inset};
    const Bands bands = canny_bands(rows, threads);
    const int count = int(bands.size()) - 1;
    // Without a mask or a frame the classification writes every pixel; otherwise each band
    // clears its own rows first.
    const bool clear = inset > 0 || image.mask != nullptr;
    if (options.quantiles) {
        if (!classify_by_quantiles(image, options, plan, region, bands, threads, isa, clear, edges)) {
            std::fill_n(edges, std::ptrdiff_t(rows) * cols, std::uint8_t{0});
            return;
        }
    } else {
        const float low = float(options.low), high = float(options.high);
        parallel::for_each_task(count, threads, [&](int k) {
            const auto [first, end] = band(bands, k);
            if (clear) clear_rows(edges, cols, first, end);
            classic_band(image, plan, region, low, high, edges, cols, first, end, isa);
        });
    }
    std::vector<int> meeting_rows(bands.begin() + 1, bands.end() - 1);
    flood_across(edges, cols, cols, rows, meeting_rows, isa);
}

void check_threads(int threads) {
    if (threads < 1) throw std::invalid_argument("canny: threads must be >= 1, got " + std::to_string(threads));
}

}  // namespace

template <typename T>
void canny(CannyImage<T> image, const CannyOptions& options, std::uint8_t* edges, int threads, simd::Isa isa) {
    check_canny_arguments(image.rows, image.cols, image.channels, image.mask != nullptr, options);
    check_threads(threads);
    if (options.mode == CannyMode::stages)
        stages(Plane<T>{image.data, image.rows, image.cols}, options, edges, threads, isa);
    else
        classic(image, options, edges, threads, isa);
}

template void canny(CannyImage<std::uint8_t>, const CannyOptions&, std::uint8_t*, int, simd::Isa);
template void canny(CannyImage<std::uint16_t>, const CannyOptions&, std::uint8_t*, int, simd::Isa);
template void canny(CannyImage<float>, const CannyOptions&, std::uint8_t*, int, simd::Isa);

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
