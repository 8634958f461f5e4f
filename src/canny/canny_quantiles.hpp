// Classic mode with thresholds that are quantiles of the magnitudes of the pixels that may
// be edges. They are order statistics of the whole image's m, known only once every band
// has made its m. A sample of pieces of rows, drawn first, tells in which window of values
// each threshold most likely lies; one pass over the image then classifies every pixel but
// the few kept ones whose m lies in a window, and counts the magnitudes against the
// windows, keeping those inside. Those counts give each threshold exactly when it lies in
// its window, and the open pixels are settled. When one does not (the sample misled), m
// and the suppression's verdict are made again and kept for the whole image (four bytes a
// pixel), the thresholds found from counts of the values' bits, and the values classified
// again.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tensor/nan.hpp"
#include "tensor/simd.hpp"
#include "canny/canny.hpp"
#include "canny/canny_fused.hpp"

namespace vision::detail {

struct ClassicPlan;

// Order statistics of values that are neither negative nor NaN (so that their bits order
// as they do), held in pieces: a count of the values' bits in at most 4096 buckets from the
// least to the largest (in the first-level cache), then, for the ranks asked, the values of
// the buckets that hold them. Three passes over the values, where nth_element over all of
// them orders far more than the ranks need.
class RankedValues {
public:
    explicit RankedValues(std::vector<std::span<const float>> parts);
    std::uint64_t size() const { return below_.empty() ? 0 : below_.back(); }
    // The values of ranks `ranks` (from 0, each below size()) in increasing order, in one
    // pass over the values.
    std::vector<float> at(const std::vector<std::uint64_t>& ranks) const;

private:
    static constexpr int bucket_bits = 12;

    std::vector<std::span<const float>> parts_;
    BitBuckets buckets_;
    // How many values lie in the buckets before each, then how many in all.
    std::vector<std::uint64_t> below_;
};

// A part of some values, and how many of them lie in each bucket.
struct CountedPart {
    std::span<const float> values;
    std::span<const std::uint32_t> counts;
};

// Values already counted in buckets where they were made, on the threads that made them
// (a part each): where a rank lies needs only the sum of the counts, and then the counts of
// the values in its bucket alone.
class CountedValues {
public:
    CountedValues(std::vector<CountedPart> parts, BitBuckets buckets);
    std::uint64_t size() const { return below_.back(); }

    // The buckets from that of the first of `ranks` (increasing, each below size()) to
    // that of the last: the least and the largest value they may hold, and how many values
    // lie in the buckets before them (so that rank r is rank r - before among theirs).
    struct Range {
        float least, most;
        std::uint64_t before;
    };
    Range range_of(const std::vector<std::uint64_t>& ranks) const;

    // For each of `ranks` (each below size()), the least and the largest value of the 64th
    // of its bucket's bit patterns (the one pattern, in a bucket of fewer) that holds the
    // value of that rank: from counts of the values of those buckets, made on up to
    // `threads` threads (the values are read where they are, a part a task). Close enough
    // for a sample's quantiles, without ordering any value.
    struct Span {
        float least, most;
    };
    std::vector<Span> narrowed(const std::vector<std::uint64_t>& ranks, int threads) const;

private:
    std::vector<CountedPart> parts_;
    BitBuckets buckets_;
    std::vector<std::uint64_t> below_;
};

// A part of the sample of the magnitudes (neither negative nor NaN), counted as it is
// drawn in buckets of an eighth of a factor of two.
struct MagnitudeSample {
    static constexpr BitBuckets buckets{0, 20, (tensor::infinity_bits >> 20) + 1};
    std::vector<float> values;
    std::vector<std::uint32_t> counts = std::vector<std::uint32_t>(buckets.count, 0);
    // The row of each piece drawn, and where its values end in `values`.
    struct Piece {
        int row;
        std::size_t end;
    };
    std::vector<Piece> pieces;

    void take(float magnitude) {
        values.push_back(magnitude);
        ++counts[buckets.of(magnitude)];
    }
};

// A sample of the magnitudes of the pixels that may be edges, from pieces of rows, each
// the pixels of one strip of 256 columns in one row, spread over the region's rows and
// taken from the strips in turn: about one pixel in 128, and at least 128 pieces (a piece
// costs the rows its windows read, a few times its own). In a part for each task that
// draws it, each a run of the pieces in the order of their strips (whose pieces share the
// strip's rings).
template <typename T>
std::vector<MagnitudeSample> sampled_magnitudes(CannyImage<T> image, const ClassicPlan& plan,
                                                const ClassicRegion& region, int threads, simd::Isa isa);

// The bands (first rows, as canny_bands gives them) in the order their tasks should start:
// those whose rows gave the sample the most values at or above `least` first. Their pixels
// are the ones that the suppression and the tallies work on, and a round that starts its
// heaviest bands last waits on them at its end.
std::vector<int> heaviest_first(const std::vector<MagnitudeSample>& sample, const std::vector<int>& bands,
                                float least, int threads);

// The windows of the thresholds that are the quantiles `quantiles` (low, high) of the
// magnitudes, from a sample of them drawn evenly from the whole image (in parts, not all
// empty).
ThresholdWindows estimated_windows(const std::vector<MagnitudeSample>& sample, const double (&quantiles)[2],
                                   int threads);

// The thresholds that are the quantiles (low, high) of the magnitudes that the bands
// tallied against `windows` (numpy.quantile's "lower": ranks floor(q (N - 1)) of the N), or
// none when there are none, a tally overflowed or a threshold lies outside its window.
std::optional<Thresholds> settled_thresholds(const std::vector<WindowTally>& tallies, ThresholdWindows windows,
                                             const double (&quantiles)[2], int threads, simd::Isa isa);

// The two ways to classify the bands' rows into the map (cleared first when `clear`), each
// band then flooded (noting its pending pixels in its entry of `pending`, one a band): by
// windows that the thresholds should lie in, in one pass over the image that keeps none of
// its values, the bands' tasks started in `order` (empty: in turn), false when they do
// not; or from the kept values of the whole image (kept_magnitudes') by counts of their
// bits, false only when there are no magnitudes.
template <typename T>
bool classify_by_windows(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region,
                         ThresholdWindows windows, const std::vector<int>& bands, const std::vector<int>& order,
                         const double (&quantiles)[2], int threads, simd::Isa isa, bool clear, std::uint8_t* map,
                         std::vector<PendingPixels>& pending);
bool classify_kept_by_bits(const float* values, int rows, int cols, const ClassicRegion& region,
                           const std::vector<int>& bands, const double (&quantiles)[2], int threads, simd::Isa isa,
                           bool clear, std::uint8_t* map, std::vector<PendingPixels>& pending);

// Classic mode with quantiles: the classes of the bands' rows into the map (cleared first
// when `clear`), each band then flooded (noting its pending pixels in `pending`, one a
// band). False when no pixel may be an edge.
template <typename T>
bool classify_by_quantiles(CannyImage<T> image, const CannyOptions& options, const ClassicPlan& plan,
                           const ClassicRegion& region, const std::vector<int>& bands, int threads, simd::Isa isa,
                           bool clear, std::uint8_t* map, std::vector<PendingPixels>& pending);

}  // namespace vision::detail
