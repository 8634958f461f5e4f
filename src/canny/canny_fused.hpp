// The band work of the fused detector in each mode (canny_classic.cpp, canny_stages.cpp),
// which canny.cpp spreads over threads. A band is a run of rows of m, the gradient
// magnitude, whose row i is output row i + b; its work reads the input rows it needs
// and writes only its own output rows.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "tensor/nan.hpp"
#include "tensor/simd.hpp"
#include "canny/canny.hpp"
#include "canny/canny_flood.hpp"

namespace vision::detail {

// Clears the border columns of the output rows of band rows [first, end) of m.
inline void clear_side_margins(std::uint8_t* edges, std::ptrdiff_t stride, int first, int end, int b) {
    for (int i = first; i < end; ++i) {
        std::uint8_t* row = edges + (i + b) * stride;
        std::fill_n(row, b, std::uint8_t{0});
        std::fill_n(row + stride - b, b, std::uint8_t{0});
    }
}

// Strips of the columns of m that a band works through one after the other, so that the
// rows of every intermediate image of a strip stay in the second-level cache. (Strips of
// 256 columns, whose rows fit the first-level cache, took 5 to 15 % longer: every strip
// and row costs its bookkeeping and the columns its neighbours share.) A strip
// classifies columns [first, end) and needs the gradient one column further on each side
// where there is one: [gradient_first, gradient_end).
struct Strip {
    int first, end, gradient_first, gradient_end;
};
inline constexpr int canny_strip_width = 1024;
// With a mask, a strip's rows are worked through in blocks that decide what they need on
// their own (canny_mask_block_rows), and a block that crosses the mask's rim in strips of
// this width: fewer of its pixels then pay for the smoothing of x·M and M.
inline constexpr int canny_mask_strip_width = 256;
// The strips of columns [left, right) of an image `cols` wide.
inline std::vector<Strip> canny_strips_between(int left, int right, int cols, int width) {
    std::vector<Strip> strips;
    for (int first = left; first < right; first += width) {
        const int end = std::min(right, first + width);
        strips.push_back({first, end, std::max(first - 1, 0), std::min(end + 1, cols)});
    }
    return strips;
}
inline std::vector<Strip> canny_strips(int cols, int width = canny_strip_width) {
    return canny_strips_between(0, cols, cols, width);
}

// Writes `code` where the strip's part of row i of m (at `row`) is never kept: all of it
// in the outermost rows of m, else the outermost columns. Returns whether the row has
// pixels left to classify.
inline bool write_unkept(std::uint8_t* row, const Strip& strip, int i, int rows, int cols, std::uint8_t code) {
    if (i == 0 || i == rows - 1) {
        std::fill(row + strip.first, row + strip.end, code);
        return false;
    }
    if (strip.first == 0) row[0] = code;
    if (strip.end == cols) row[cols - 1] = code;
    return true;
}

// Classifies columns [first, end) of a row of values into `out` with row(from, to), a
// run of 64 at a time, but writes 0 straight away to the runs where no value reaches
// either threshold: none of their pixels can be more than nothing, kept or not. Most runs
// of a photograph are such.
template <typename Row>
KESTRIX_INLINE void classify_runs(const float* values, std::uint8_t* out, int first, int end, float low, float high,
                                  Row row) {
    constexpr int run = 64;
    // A value reaches either threshold when it reaches the smaller one.
    const float least = std::min(low, high);
    for (int from = first; from < end; from += run) {
        const int to = std::min(from + run, end);
        unsigned marked = 0;
        for (int j = from; j < to; ++j) marked |= values[j] >= least;
        if (marked != 0)
            row(from, to);
        else if (to - from == run)
            std::memset(out + from, 0, run);  // a fixed size: a few stores, not a call
        else
            std::memset(out + from, 0, std::size_t(to - from));
    }
}

// Sets to nothing rows [first, end) of the classic mode's map, where its classification
// leaves pixels unwritten: outside the region of the "valid" border and, with a mask, in
// blocks that the mask leaves out.
inline void clear_rows(std::uint8_t* map, int cols, int first, int end) {
    std::memset(map + std::ptrdiff_t(first) * cols, 0, std::size_t(end - first) * std::size_t(cols));
}

// Classic mode: where pixels may be edges, rows [row_a, row_b) and columns [col_a, col_b)
// of m (all but the outermost of the valid part with the "valid" border, else all).
struct ClassicRegion {
    int row_a, row_b, col_a, col_b;
};
struct ClassicPlan;

// The strips of columns that classic mode works through, of the plan's width.
std::vector<Strip> classic_strips(const ClassicPlan& plan, int cols);

// Classic mode: classifies rows [first, end) of m into the same rows of the map
// (`map_stride` bytes a row, pixel (i, j) at map[i * map_stride + j]), then floods the
// band (flood_band, noting its pending pixels in `pending`).
template <typename T>
void classic_band(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region, float low, float high,
                  std::uint8_t* map, std::ptrdiff_t map_stride, int first, int end, simd::Isa isa,
                  PendingPixels& pending);
// The same without the flood: the classes (code_nothing, code_weak, code_edge) of those rows
// of the map where pixels may be edges, the rest of it untouched.
template <typename T>
void classic_classes(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region, float low, float high,
                     std::uint8_t* map, std::ptrdiff_t map_stride, int first, int end, simd::Isa isa);

// The magnitudes of the pixels that may be edges in single rows `rows` of one strip of the
// plan's (the region's columns in it), a run at a time: visit(row, m, inner, count) for
// m[0, count), inner (null when all of them may be) telling which of them may (the others
// are still m's values). NaN is left in. Without a mask the rows share one set of rings,
// started again at each.
template <typename T>
void strip_row_magnitudes(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region,
                          const Strip& strip, const std::vector<int>& rows, simd::Isa isa,
                          const std::function<void(int, const float*, const std::uint8_t*, int)>& visit);

// Whether index j of such a run counts among the magnitudes: its pixel may be an edge (by
// `inner`, null when all of them may) and its m is not NaN.
inline bool is_candidate(const float* m, const std::uint8_t* inner, int j) {
    return (inner == nullptr || inner[j] != 0) && !std::isnan(m[j]);
}

// Classic mode with quantiles, a block at a time: counts the magnitudes (not NaN) of the
// pixels of rows [first, end) that may be edges, by their bits: with no `bins` by the high
// 16 bits (65536 counts), else, for each bin t, those whose high bits are bins[t] by their
// low 16 bits (65536 counts from t × 65536).
template <typename T>
void magnitude_counts(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region, int first, int end,
                      const std::vector<int>& bins, std::uint32_t* counts, simd::Isa isa);

// Classic mode with quantiles: the values of rows [first, end) of the pixels that may be
// edges, m where the suppression keeps it and -m where it does not, NaN at the others. A
// pixel's class is then that of its value whatever the thresholds: the suppressed ones are
// <= -0 and no threshold is below +0. Written into `values`, an array of the image's
// columns a row, past the cache.
template <typename T>
void kept_magnitudes(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region, int first, int end,
                     float* values, simd::Isa isa);

// Counts rows [first, end) of such values by the high 16 bits of their magnitudes (65536
// counts), and the NaN (one count after them).
void count_kept_high_halves(const float* values, int cols, int first, int end, std::uint32_t* counts, simd::Isa isa);

// Classic mode with quantiles, last pass: classifies rows [first, end) of such values into
// the map as classic_band does (which then floods the band).
void classify_kept(const float* values, int cols, const ClassicRegion& region, float low, float high,
                   std::uint8_t* map, std::ptrdiff_t map_stride, int first, int end, simd::Isa isa);

// Thresholds (low, high), and windows that each is known to lie in: (least, most].
struct Thresholds {
    float low, high;
};
struct ThresholdWindows {
    Thresholds least, most;
};

// A pixel whose class its window leaves open: its index in the map, and its value.
struct OpenPixel {
    std::ptrdiff_t at;
    float value;
};

// Buckets of floats that are neither negative nor NaN, whose bits order as they do: v
// lies in bucket (bits(v) - origin) >> shift, of `count`.
struct BitBuckets {
    std::uint32_t origin = 0;
    int shift = 0;
    std::size_t count = 1;

    // At most 2^`bits` buckets, each as narrow as it may be, for the values whose bits lie
    // in [least, most].
    static BitBuckets spanning(std::uint32_t least, std::uint32_t most, int bits) {
        const int shift = std::max(0, int(std::bit_width(most - least)) - bits);
        return {least, shift, std::size_t((most - least) >> shift) + 1};
    }
    std::size_t of(float v) const { return (std::bit_cast<std::uint32_t>(v) - origin) >> shift; }
    // The least and the largest value that bucket b may hold (infinity at most).
    float least(std::size_t b) const {
        return std::bit_cast<float>(std::uint32_t(origin + (std::uint64_t(b) << shift)));
    }
    float most(std::size_t b) const {
        const std::uint64_t past = origin + ((std::uint64_t(b) + 1) << shift);
        return std::bit_cast<float>(std::uint32_t(std::min<std::uint64_t>(past - 1, tensor::infinity_bits)));
    }
};

// What the magnitudes (not NaN) of a band tell of the thresholds in their
// windows (t 0 for low, 1 for high): how many there are, how many lie at most least, and
// those inside (least, most], also counted in 256 buckets of the window (so that the
// threshold's rank among them needs only the values of one bucket, and summing the counts
// of every tally stays cheap); and the kept pixels whose class is left open. Values and
// pixels are kept while there is room; past it the tally overflows.
struct WindowTally {
    WindowTally() = default;
    WindowTally(std::size_t values_room, ThresholdWindows windows) { reset(values_room, windows); }

    // Empty, against `windows`, with room for `values_room` values and pixels; the memory
    // of the lists is kept.
    void reset(std::size_t values_room, ThresholdWindows windows) {
        room = values_room;
        overflow = false;
        population = 0;
        open.clear();
        for (int t = 0; t < 2; ++t) {
            at_most[t] = 0;
            inside[t].clear();
            buckets[t] = buckets_of(windows, t);
            counts[t].assign(buckets[t].count, 0);
        }
    }

    // The buckets that the values inside window t are counted in.
    static BitBuckets buckets_of(ThresholdWindows windows, int t) {
        const float least = t == 0 ? windows.least.low : windows.least.high;
        const float most = t == 0 ? windows.most.low : windows.most.high;
        // No magnitude lies below +0.
        const auto bits = [](float v) { return v > 0 ? std::bit_cast<std::uint32_t>(v) : std::uint32_t{0}; };
        return BitBuckets::spanning(bits(least), std::max(bits(least), bits(most)), 8);
    }

    std::size_t room = 0;
    bool overflow = false;
    std::uint64_t population = 0;
    std::uint64_t at_most[2] = {};
    std::vector<float> inside[2];
    BitBuckets buckets[2];
    std::vector<std::uint32_t> counts[2];
    std::vector<OpenPixel> open;

    void take(int t, const float* values, int count) {
        if (!made_room(std::size_t(count))) return;
        inside[t].insert(inside[t].end(), values, values + count);
        // Copied out: the counts might be the buckets' fields for all the compiler knows,
        // which it would then read again after every increment.
        const BitBuckets window_buckets = buckets[t];
        std::uint32_t* const bucket_counts = counts[t].data();
        for (int n = 0; n < count; ++n) ++bucket_counts[window_buckets.of(values[n])];
    }
    // Open pixels at start + j of a row's indices j, and their values.
    void note(std::ptrdiff_t start, const std::int32_t* indices, const float* values, int count) {
        if (!made_room(std::size_t(count))) return;
        for (int n = 0; n < count; ++n) open.push_back({start + indices[n], values[n]});
    }

private:
    bool made_room(std::size_t count) {
        if (count > room) {
            overflow = true;
            room = 0;
            return false;
        }
        room -= count;
        return true;
    }
};

// Appends to `list` the values of values[0, count) that lie in [least, most], in order.
void append_between(const float* values, std::size_t count, float least, float most, std::vector<float>& list,
                    simd::Isa isa);

// Classic mode with quantiles, when the thresholds are known only to lie in windows:
// classifies rows [first, end) of m into the map as classic_classes does by the thresholds
// windows.most, tallying their magnitudes into `tally`, the values kept only while they are
// in the cache. Once the thresholds are known, settle_open writes the classes of the pixels
// left open.
template <typename T>
void classify_in_windows(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region,
                         ThresholdWindows windows, std::uint8_t* map, std::ptrdiff_t map_stride, int first, int end,
                         WindowTally& tally, simd::Isa isa);
void settle_open(const std::vector<OpenPixel>& open, Thresholds thresholds, std::uint8_t* map);

// Stages mode, first pass: over rows [first, end) of m, the largest magnitude that is not
// NaN (as the bits of that non-negative float, -1 when there is none), and the largest
// absolute finite value of the Sobel input that they read (0 when there is none).
struct BandExtremes {
    std::int32_t magnitude_bits = -1;
    float input = 0.0f;
};
template <typename T>
BandExtremes stages_band_extremes(Plane<T> image, int blur, int first, int end, simd::Isa isa,
                                  int strip_width = canny_strip_width);

// How the Sobel stage turns magnitudes into its results, from the extremes of all bands.
struct StageScale {
    bool no_gradient;  // every magnitude that is not NaN becomes 0
    float factor;      // otherwise each is multiplied by this
};
StageScale stage_scale(BandExtremes extremes);

// Stages mode, second pass: as classic_band, with the stages' suppression of the scaled
// magnitudes and their classes (the unkept pixels and the border of m count as value 0).
template <typename T>
void stages_band(Plane<T> image, const CannyOptions& options, StageScale scale, std::uint8_t* edges, int first,
                 int end, simd::Isa isa, int strip_width, PendingPixels& pending);
// The same without the flood: the classes of output rows [first + b, end + b).
template <typename T>
void stages_classes(Plane<T> image, const CannyOptions& options, StageScale scale, std::uint8_t* edges, int first,
                    int end, simd::Isa isa, int strip_width = canny_strip_width);

}  // namespace vision::detail
