// Quantile thresholds found by windows: what the bands' tallies settle, both ways of
// classifying, against the plain definition, whether the windows hold the thresholds, miss
// them or overflow, and the windows that a sample of a photograph gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "test_images.hpp"
#include "imageio/image_io.hpp"
#include "canny/canny.hpp"
#include "canny/canny_flood.hpp"
#include "canny/canny_fused.hpp"
#include "canny/canny_levels.hpp"
#include "canny/canny_quantiles.hpp"

using vision::detail::Thresholds;
using vision::detail::ThresholdWindows;
using vision::detail::WindowTally;

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

// The tallies of `values` against `windows`, dealt out to `bands` tallies in turn as the
// bands of an image would hold them.
std::vector<WindowTally> tallies_of(const std::vector<float>& values, ThresholdWindows windows, int bands) {
    // Room for every value in both windows.
    std::vector<WindowTally> tallies(static_cast<std::size_t>(bands), WindowTally(2 * values.size(), windows));
    const float least[2] = {windows.least.low, windows.least.high}, most[2] = {windows.most.low, windows.most.high};
    for (std::size_t p = 0; p < values.size(); ++p) {
        WindowTally& tally = tallies[p % tallies.size()];
        ++tally.population;
        for (int t = 0; t < 2; ++t) {
            tally.at_most[t] += values[p] <= least[t];
            if (values[p] > least[t] && values[p] <= most[t]) tally.take(t, &values[p], 1);
        }
    }
    return tallies;
}

// Magnitudes 0, 1, ..., 99, each twice, with a plateau of 30 at 50.
std::vector<float> magnitudes() {
    std::vector<float> values;
    for (int v = 0; v < 100; ++v) values.insert(values.end(), 2, float(v));
    values.insert(values.end(), 30, 50.0f);
    std::shuffle(values.begin(), values.end(), std::mt19937(4));
    return values;
}

float lower_quantile(std::vector<float> values, double q) {
    std::sort(values.begin(), values.end());
    return values[std::size_t(std::floor(q * double(values.size() - 1)))];
}

struct WindowCase {
    const char* name;
    ThresholdWindows windows;
    bool settles;
};

class Settled : public testing::TestWithParam<WindowCase> {};

// Quantiles 0.5 and 0.9 of the magnitudes are 50 (inside the plateau) and 88.
TEST_P(Settled, ExactlyWhenBothThresholdsLieInTheirWindows) {
    const WindowCase& c = GetParam();
    const std::vector<float> values = magnitudes();
    const double quantiles[2] = {0.5, 0.9};
    for (int bands : {1, 3}) {
        const std::optional<Thresholds> found =
            vision::detail::settled_thresholds(tallies_of(values, c.windows, bands), c.windows, quantiles, 2, simd::best_isa());
        ASSERT_EQ(found.has_value(), c.settles) << bands;
        if (!c.settles) continue;
        EXPECT_EQ(found->low, lower_quantile(values, 0.5));
        EXPECT_EQ(found->high, lower_quantile(values, 0.9));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Settled,
    testing::Values(WindowCase{"inside", {{45, 80}, {60, 90}}, true},
                    WindowCase{"at_most", {{49, 87}, {50, 88}}, true},     // each threshold is its most
                    WindowCase{"at_least", {{50, 80}, {60, 90}}, false},   // and its least, left out
                    WindowCase{"unbounded", {{-infinity, -infinity}, {infinity, infinity}}, true},
                    WindowCase{"low_below", {{51, 80}, {60, 90}}, false}, // 50 lies under the window
                    WindowCase{"high_above", {{45, 80}, {60, 87}}, false}),
    [](const testing::TestParamInfo<WindowCase>& param) { return std::string(param.param.name); });

// Every rank of values in pieces of any size, against a sort: ties, zeros, subnormals and
// infinity, values far apart (buckets wider than one value) and close (one value each);
// counted beforehand in the sample's buckets and in narrow ones that span the values.
TEST(OrderStatistics, EveryRankIsTheSortedValue) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> wide(0.0f, 1e6f), narrow(1.0f, 1.0001f);
    const auto drawn = [&](auto draw) {
        std::vector<float> values(3000);
        for (float& v : values) v = draw();
        return values;
    };
    const std::vector<std::vector<float>> cases = {
        {5.0f},
        {0.0f, 0.0f, 0.0f},
        {0.0f, std::numeric_limits<float>::denorm_min(), 1e-40f, 1.0f, infinity, infinity, 3.0f},
        drawn([&] { return wide(random); }),
        drawn([&] { return narrow(random); }),
        drawn([&] { return float(random() % 7); }),
    };
    for (const std::vector<float>& values : cases) {
        // Pieces of uneven sizes, one of them empty.
        const std::size_t third = values.size() / 3;
        const std::span<const float> all(values);
        const std::vector<std::span<const float>> parts = {all.first(third), all.subspan(third, 0),
                                                           all.subspan(third)};
        const vision::detail::RankedValues ranked(parts);
        std::vector<float> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(ranked.size(), values.size());
        // All ranks at once, and each on its own (the last first, so none follows another).
        std::vector<std::uint64_t> ranks(sorted.size());
        std::iota(ranks.begin(), ranks.end(), 0);
        ASSERT_EQ(ranked.at(ranks), sorted);
        for (std::size_t r = sorted.size(); r-- > 0;)
            ASSERT_EQ(ranked.at({r}), std::vector<float>{sorted[r]}) << "rank " << r;

        const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
        for (const vision::detail::BitBuckets buckets :
             {vision::detail::MagnitudeSample::buckets,
              vision::detail::BitBuckets::spanning(bits(sorted.front()), bits(sorted.back()), 10)}) {
            std::vector<std::vector<std::uint32_t>> counted;
            std::vector<vision::detail::CountedPart> counted_parts;
            for (std::span<const float> part : parts) {
                std::vector<std::uint32_t>& counts = counted.emplace_back(buckets.count, 0);
                for (float v : part) ++counts[buckets.of(v)];
            }
            for (std::size_t n = 0; n < parts.size(); ++n) counted_parts.push_back({parts[n], counted[n]});
            const vision::detail::CountedValues values_counted(counted_parts, buckets);
            ASSERT_EQ(values_counted.size(), values.size());
            // Each rank on its own and with the median, after it or before: a span that holds
            // its value, a 64th of a bucket at most.
            const std::size_t middle = sorted.size() / 2;
            const std::uint32_t widest = std::uint32_t{1} << std::max(0, buckets.shift - 6);
            for (std::size_t r = 0; r < sorted.size(); ++r)
                for (const std::vector<std::uint64_t>& asked :
                     {std::vector<std::uint64_t>{r}, {r, middle}, {middle, r}}) {
                    const auto spans = values_counted.narrowed(asked, 2);
                    ASSERT_EQ(spans.size(), asked.size());
                    for (std::size_t k = 0; k < asked.size(); ++k) {
                        const float value = sorted[asked[k]];
                        ASSERT_LE(spans[k].least, value) << "rank " << asked[k];
                        ASSERT_GE(spans[k].most, value) << "rank " << asked[k];
                        ASSERT_LT(bits(spans[k].most) - bits(spans[k].least), widest) << "rank " << asked[k];
                    }
                }
        }
    }
    EXPECT_EQ(vision::detail::RankedValues({}).size(), 0u);
}

TEST(Settled, NothingFromAnOverflowOrNoMagnitudes) {
    const ThresholdWindows windows{{45, 80}, {60, 90}};
    const double quantiles[2] = {0.5, 0.9};
    std::vector<WindowTally> tallies = tallies_of(magnitudes(), windows, 2);
    tallies[1].room = 0;
    tallies[1].take(0, &windows.least.low, 1);
    ASSERT_TRUE(tallies[1].overflow);
    EXPECT_FALSE(vision::detail::settled_thresholds(tallies, windows, quantiles, 1, simd::best_isa()).has_value());
    EXPECT_FALSE(
        vision::detail::settled_thresholds(tallies_of({}, windows, 2), windows, quantiles, 1, simd::best_isa()).has_value());
}

// The kept values of an image, with a mask or without, classified by windows (held, missed,
// overflowing) and by bits, the bands then joined as the detector joins them; the edges
// those that hold give are the plain definition's.
class KeptValues : public testing::TestWithParam<bool> {};

TEST_P(KeptValues, ByWindowsOrByBits) {
    std::mt19937 rng(8);
    const int rows = 300, cols = 200;
    const vision::Image image = test_images::random_image(rows, cols, rng, 0);
    // A disc, with a hole, and the last rows left out wholly (blocks that no pass visits).
    std::vector<std::uint8_t> mask(std::size_t(rows * cols), 0);
    for (int i = 0; i < rows - 70; ++i)
        for (int j = 0; j < cols; ++j) {
            const int r2 = (i - 120) * (i - 120) + (j - 100) * (j - 100);
            mask[std::size_t(i * cols + j)] = r2 < 110 * 110 && r2 > 15 * 15;
        }
    const bool masked = GetParam();
    vision::CannyOptions options{0.6, 0.85, 1, vision::CannyMode::classic};
    options.quantiles = true;
    const vision::CannyImage<float> input{image.data(), rows, cols, 1, masked ? mask.data() : nullptr};
    std::vector<std::uint8_t> expected(std::size_t(rows * cols));
    vision::reference::canny(input, options, expected.data());

    const vision::detail::ClassicPlan plan(options);
    const vision::detail::ClassicRegion region{0, rows, 0, cols};
    const std::vector<int> bands = vision::detail::canny_bands(rows, 3);
    std::vector<float> values(std::size_t(rows * cols));
    vision::detail::kept_magnitudes(input, plan, region, 0, rows, values.data(), simd::best_isa());
    // The whole image as the sample, in two parts.
    std::vector<vision::detail::MagnitudeSample> sample(2);
    for (std::size_t p = 0; p < values.size(); ++p)
        if (!std::isnan(values[p])) sample[p % 2].take(std::fabs(values[p]));
    const double quantiles[2] = {options.low, options.high};
    const ThresholdWindows estimated = vision::detail::estimated_windows(sample, quantiles, 2);

    // The bands' tasks in reverse: the order they start in changes nothing.
    std::vector<int> reversed(bands.size() - 1);
    std::iota(reversed.rbegin(), reversed.rend(), 0);
    const auto edges = [&](const std::optional<ThresholdWindows>& windows, bool& classified) {
        std::vector<std::uint8_t> map(std::size_t(rows * cols), 7);
        std::vector<vision::detail::PendingPixels> pending(bands.size() - 1);
        classified = windows ? vision::detail::classify_by_windows(input, plan, region, *windows, bands, reversed,
                                                                   quantiles, 2, simd::best_isa(), masked, map.data(),
                                                                   pending)
                             : vision::detail::classify_kept_by_bits(values.data(), rows, cols, region, bands,
                                                                     quantiles, 2, simd::best_isa(), masked,
                                                                     map.data(), pending);
        if (classified) vision::detail::flood_across(map.data(), cols, cols, pending, 2);
        return map;
    };
    bool classified = false;
    EXPECT_EQ(edges(std::nullopt, classified), expected);
    EXPECT_TRUE(classified);
    EXPECT_EQ(edges(estimated, classified), expected);
    EXPECT_TRUE(classified);
    EXPECT_TRUE(std::count(expected.begin(), expected.end(), 255) > 100);
    // Windows above every magnitude, and windows that hold every one: a third of the image
    // a band, far past a band's room.
    float top = 0;
    for (const vision::detail::MagnitudeSample& part : sample)
        for (float v : part.values) top = std::max(top, v);
    for (const ThresholdWindows missed : {ThresholdWindows{{top, top}, {top, top}},
                                          ThresholdWindows{{-infinity, -infinity}, {infinity, infinity}}}) {
        edges(missed, classified);
        EXPECT_FALSE(classified);
    }
}

INSTANTIATE_TEST_SUITE_P(Mask, KeptValues, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "masked" : "whole"; });

// The windows drawn from the sample of pieces of rows hold the quantiles of the bundled
// photograph's magnitudes, low and high, and tally on it within their room: the detector
// then finds them in one pass.
TEST(SampledWindows, HoldThePhotosQuantiles) {
    const vision::Image photo = imageio::read_gray(KESTRIX_SAMPLE_IMAGE);
    const int rows = photo.dims()[0], cols = photo.dims()[1];
    const vision::CannyImage<float> input{photo.data(), rows, cols, 1, nullptr};
    const vision::detail::ClassicRegion region{0, rows, 0, cols};
    const std::vector<int> bands = vision::detail::canny_bands(rows, 3);
    for (const auto& [low, high] : {std::pair{0.1, 0.5}, std::pair{0.8, 0.9}, std::pair{0.9, 0.99}}) {
        vision::CannyOptions options{low, high, 1, vision::CannyMode::classic};
        options.quantiles = true;
        const vision::detail::ClassicPlan plan(options);
        std::vector<float> values(std::size_t(rows * cols));
        vision::detail::kept_magnitudes(input, plan, region, 0, rows, values.data(), simd::best_isa());
        std::vector<float> magnitudes;
        for (float v : values) magnitudes.push_back(std::fabs(v));
        const double quantiles[2] = {low, high};
        const std::vector<vision::detail::MagnitudeSample> sample =
            vision::detail::sampled_magnitudes(input, plan, region, 3, simd::best_isa());
        const ThresholdWindows windows = vision::detail::estimated_windows(sample, quantiles, 2);
        const float exact[2] = {lower_quantile(magnitudes, low), lower_quantile(magnitudes, high)};
        EXPECT_LE(windows.least.low, exact[0]) << low;
        EXPECT_GE(windows.most.low, exact[0]) << low;
        EXPECT_LE(windows.least.high, exact[1]) << high;
        EXPECT_GE(windows.most.high, exact[1]) << high;

        std::vector<std::uint8_t> expected(values.size()), map(values.size());
        vision::reference::canny(input, options, expected.data());
        std::vector<vision::detail::PendingPixels> pending(bands.size() - 1);
        ASSERT_TRUE(vision::detail::classify_by_windows(
            input, plan, region, windows, bands, vision::detail::heaviest_first(sample, bands, windows.least.low, 2),
            quantiles, 3, simd::best_isa(), false, map.data(), pending))
            << low << ", " << high;
        vision::detail::flood_across(map.data(), cols, cols, pending, 3);
        EXPECT_EQ(map, expected) << low << ", " << high;
    }
}

// An image whose pixel (i, j) is pixel(i, j, u), u drawn anew for each from [0, 1).
template <typename Pixel>
std::vector<float> drawn_image(int rows, int cols, unsigned seed, Pixel pixel) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> pixels;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) pixels.push_back(pixel(i, j, noise(random)));
    return pixels;
}

// The bands in whose rows the sample finds the most magnitudes at or above a value start
// first: here the noisy middle one of three, then the last, half of it a ramp, and the
// flat first one last.
TEST(SampledWindows, StartTheHeaviestBandsFirst) {
    const int rows = 300, cols = 400;
    const std::vector<float> pixels = drawn_image(rows, cols, 5, [](int i, int j, float noise) {
        if (i >= 100 && i < 200) return noise;
        return i >= 200 && j < cols / 2 ? 0.002f * float(j) : 0.5f;
    });
    const vision::CannyImage<float> input{pixels.data(), rows, cols, 1, nullptr};
    vision::CannyOptions options{0.5, 0.9, 1, vision::CannyMode::classic};
    options.quantiles = true;
    const vision::detail::ClassicPlan plan(options);
    const std::vector<vision::detail::MagnitudeSample> sample =
        vision::detail::sampled_magnitudes(input, plan, {0, rows, 0, cols}, 2, simd::best_isa());
    const std::vector<int> bands = {0, 100, 200, rows};
    // The ramp's magnitudes are 0.016 (4 times the difference 0.004 across a pixel).
    EXPECT_EQ(vision::detail::heaviest_first(sample, bands, 0.01f, 2), (std::vector<int>{1, 2, 0}));
}

// A threshold that equals the sample's bound of its window (here 0, the magnitude of a
// flat half of the image, which the sample finds at both the low quantile and the bound
// below it) lies inside the window, and the pass settles it.
TEST(SampledWindows, HoldAThresholdThatTiesWithTheirBound) {
    const int rows = 200, cols = 300;
    const std::vector<float> pixels =
        drawn_image(rows, cols, 6, [](int, int j, float noise) { return j < cols / 2 ? 0.25f : noise; });
    const vision::CannyImage<float> input{pixels.data(), rows, cols, 1, nullptr};
    vision::CannyOptions options{0.2, 0.9, 1, vision::CannyMode::classic};
    options.quantiles = true;
    const vision::detail::ClassicPlan plan(options);
    const vision::detail::ClassicRegion region{0, rows, 0, cols};
    const double quantiles[2] = {0.2, 0.9};
    const std::vector<vision::detail::MagnitudeSample> sample =
        vision::detail::sampled_magnitudes(input, plan, region, 2, simd::best_isa());
    const ThresholdWindows windows = vision::detail::estimated_windows(sample, quantiles, 2);
    const std::vector<int> bands = vision::detail::canny_bands(rows, 2);
    std::vector<std::uint8_t> map(pixels.size()), expected(pixels.size());
    std::vector<vision::detail::PendingPixels> pending(bands.size() - 1);
    ASSERT_TRUE(vision::detail::classify_by_windows(input, plan, region, windows, bands, {}, quantiles, 2,
                                                    simd::best_isa(), false, map.data(), pending));
    vision::detail::flood_across(map.data(), cols, cols, pending, 2);
    vision::reference::canny(input, options, expected.data());
    EXPECT_EQ(map, expected);
}

}  // namespace
