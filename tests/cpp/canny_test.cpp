// The fused, banded detector against its plain definitions, bit for bit, in both modes,
// for every input depth, instruction set and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_images.hpp"
#include "vision/canny.hpp"
#include "vision/canny_flood.hpp"
#include "vision/canny_fused.hpp"
#include "vision/image_io.hpp"

using simd::Isa;
using vision::CannyMode;
using vision::CannyOptions;

namespace {

// Gray levels of any depth with the float copy that the definitions read.
template <typename T>
struct Levels {
    int rows, cols;
    std::vector<T> values;
    std::vector<float> floats() const { return {values.begin(), values.end()}; }
    vision::Plane<T> plane() const { return {values.data(), rows, cols}; }
};

std::string where(const char* what, const CannyOptions& o, int threads, Isa isa, int rows, int cols) {
    std::ostringstream out;
    out << what << " " << rows << " x " << cols << (o.mode == CannyMode::classic ? " classic" : " stages")
        << " blur " << o.blur << " low " << o.low << " high " << o.high << " threads " << threads << " "
        << simd::name(isa);
    return out.str();
}

// Empty when equal, else the first differing pixel.
std::string first_difference(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected,
                             int cols) {
    for (std::size_t p = 0; p < expected.size(); ++p)
        if (actual[p] != expected[p]) {
            std::ostringstream out;
            out << "first difference at (" << p / std::size_t(cols) << ", " << p % std::size_t(cols)
                << "): " << int(actual[p]) << " != " << int(expected[p]);
            return out.str();
        }
    return "";
}

// Checks the fused detector on `image` against the definition for each thread count and
// instruction set.
template <typename T>
void expect_same_edges(const Levels<T>& image, const CannyOptions& options, const std::vector<int>& thread_counts,
                       const std::vector<Isa>& isas = simd::runnable_isas()) {
    const std::vector<float> floats = image.floats();
    std::vector<std::uint8_t> expected(floats.size(), 7), actual(floats.size());
    vision::reference::canny({floats.data(), image.rows, image.cols}, options, expected.data());
    for (int threads : thread_counts)
        for (Isa isa : isas) {
            std::fill(actual.begin(), actual.end(), std::uint8_t{7});
            vision::detail::canny(image.plane(), options, actual.data(), threads, isa);
            ASSERT_EQ(first_difference(actual, expected, image.cols), "")
                << where("image", options, threads, isa, image.rows, image.cols);
        }
}

// Random levels with ties and plateaus; with `special_odds` > 0 about one float pixel in
// special_odds / 5 is NaN, ±inf, huge or -0.
Levels<float> random_floats(int rows, int cols, std::mt19937& rng, int special_odds) {
    const vision::Image image = test_images::random_image(rows, cols, rng, special_odds);
    return {rows, cols, std::vector<float>(image.data(), image.data() + image.length())};
}

template <typename T>
Levels<T> random_levels(int rows, int cols, std::mt19937& rng, int most) {
    std::uniform_int_distribution<int> level(0, most);
    Levels<T> image{rows, cols, std::vector<T>(std::size_t(rows) * std::size_t(cols))};
    for (T& v : image.values) v = static_cast<T>(level(rng));
    return image;
}

// A smooth scene with structure at every scale: rings, a ramp and noise, on 0..255.
Levels<std::uint8_t> scene(int rows, int cols, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-6, 6);
    Levels<std::uint8_t> image{rows, cols, std::vector<std::uint8_t>(std::size_t(rows) * std::size_t(cols))};
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const double r = std::hypot(i - rows * 0.4, j - cols * 0.6);
            const double v = 128 + 80 * std::sin(r / 23.0) * std::cos(j / 71.0) + 0.02 * (i - j) + noise(rng);
            image.values[std::size_t(i) * std::size_t(cols) + std::size_t(j)] =
                static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    return image;
}

const CannyOptions modes[] = {
    {20, 50, 1, CannyMode::classic}, {20, 50, 1, CannyMode::stages},  {0, 0, 0, CannyMode::classic},
    {0, 0, 0, CannyMode::stages},    {5, 15, 2, CannyMode::classic},  {30, 60, 2, CannyMode::stages},
    {60, 30, 1, CannyMode::classic}, {0, 90, 1, CannyMode::stages},
};

TEST(Canny, RandomSpecialValuesOnEverySizeAndInstructionSet) {
    std::mt19937 rng(2024);
    for (const CannyOptions& options : modes) {
        const int least = 2 * vision::canny_margin(options.blur) + 1;
        for (int rows : {least, least + 1, least + 2, least + 9})
            for (int cols = least; cols < least + 40; cols += 3)
                for (int special : {0, 41, 401}) {
                    SCOPED_TRACE(special);
                    expect_same_edges(random_floats(rows, cols, rng, special), options, {1, 2});
                }
    }
}

TEST(Canny, EightAndSixteenBitLevels) {
    std::mt19937 rng(7);
    for (const CannyOptions& options : modes) {
        expect_same_edges(random_levels<std::uint8_t>(150, 97, rng, 255), options, {1, 3});
        expect_same_edges(random_levels<std::uint16_t>(150, 97, rng, 65535), options, {1, 3});
        expect_same_edges(scene(211, 143, 3), options, {1, 2, 8});
    }
}

// Random specials in the input rows and columns that decide the pixels of m on both sides
// of every meeting of bands and of the column strips a band works through.
TEST(Canny, SpecialValuesWhereBandsAndStripsMeet) {
    std::mt19937 rng(99);
    for (const CannyOptions& options : modes) {
        const int b = vision::canny_margin(options.blur);
        for (int threads : {2, 3}) {
            constexpr int strip = vision::detail::canny_strip_width;
            const Levels<std::uint8_t> base =
                scene(64 * 7 + 2 * b + threads, 2 * strip + 2 * b + 17, std::uint32_t(threads));
            const std::vector<int> bands = vision::detail::canny_bands(base.rows - 2 * b, threads);
            ASSERT_GT(bands.size(), 3u);
            const auto near_meeting = [&](int i, int j) {
                for (std::size_t k = 1; k + 1 < bands.size(); ++k)
                    if (i >= bands[k] - 1 && i <= bands[k] + 2 * b) return true;
                const int from_strip = j % strip;
                return from_strip <= 2 * b || from_strip >= strip - 1;
            };
            Levels<float> image{base.rows, base.cols, base.floats()};
            const Levels<float> specials = random_floats(base.rows, base.cols, rng, 30);
            for (int i = 0; i < base.rows; ++i)
                for (int j = 0; j < base.cols; ++j) {
                    const std::size_t p = std::size_t(i) * std::size_t(base.cols) + std::size_t(j);
                    if (near_meeting(i, j) && (!std::isfinite(specials.values[p]) || j % 5 == 0))
                        image.values[p] = specials.values[p];
                }
            expect_same_edges(image, options, {threads});
        }
    }
}

// A faint vertical edge whose only strong part is at the top, crossing every row where
// bands meet, beside faint steps that lie along those rows: the growth must cross every
// meeting, and the steps, which it never reaches, stay out.
TEST(Canny, EdgesGrowAcrossBands) {
    for (CannyMode mode : {CannyMode::classic, CannyMode::stages}) {
        const CannyOptions options{10, 50, 1, mode};
        const int b = vision::canny_margin(options.blur);
        const int threads = 3;
        const int rows = 64 * 12 + 2 * b, cols = 120;
        const std::vector<int> bands = vision::detail::canny_bands(rows - 2 * b, threads);
        Levels<std::uint8_t> image{rows, cols, std::vector<std::uint8_t>(std::size_t(rows) * std::size_t(cols))};
        for (std::size_t k = 0; k + 1 < bands.size(); ++k)
            for (int i = k == 0 ? 0 : bands[k] + b; i < rows; ++i)
                for (int j = 0; j < cols; ++j) {
                    // Left: 100 or 108 by band, then 104; right: 116, fading from 200 at the top.
                    const int left = j < 50 ? 100 + 8 * int(k % 2) : 104;
                    const int level = j >= 60 ? 116 + std::max(0, 84 - i) : left;
                    image.values[std::size_t(i) * std::size_t(cols) + std::size_t(j)] = std::uint8_t(level);
                }
        if (mode == CannyMode::classic) {
            std::vector<std::uint8_t> edges(image.values.size());
            vision::detail::canny(image.plane(), options, edges.data(), threads, simd::best_isa());
            int bottom_edges = 0;
            for (int j = 0; j < cols; ++j) bottom_edges += edges[std::size_t(rows - b - 2) * std::size_t(cols) + std::size_t(j)] != 0;
            EXPECT_EQ(bottom_edges, 1);
        }
        expect_same_edges(image, options, {1, 2, 3, 8});
    }
}

// Blurred constants leave rounding noise in the Sobel sums; neither mode may see edges in it.
TEST(Canny, FlatImagesOfEveryLevelHaveNoEdges) {
    for (int level = 0; level < 256; level += 5)
        for (const CannyOptions& options : modes) {
            if (options.low == 0) continue;  // a zero threshold marks flat pixels
            const int side = 2 * vision::canny_margin(options.blur) + 9;
            const Levels<std::uint8_t> image{side, side + 64,
                                             std::vector<std::uint8_t>(std::size_t(side) * (side + 64), std::uint8_t(level))};
            std::vector<std::uint8_t> edges(image.values.size(), 7);
            vision::detail::canny(image.plane(), options, edges.data(), 2, simd::best_isa());
            EXPECT_EQ(std::count(edges.begin(), edges.end(), 0), std::ptrdiff_t(edges.size())) << level;
            expect_same_edges(image, options, {1});
        }
}

TEST(Canny, OneBandFewRowsAndTheMinimumSize) {
    std::mt19937 rng(5);
    for (const CannyOptions& options : modes) {
        const int least = 2 * vision::canny_margin(options.blur) + 1;
        expect_same_edges(random_levels<std::uint8_t>(least, least, rng, 255), options, {1, 8});
        expect_same_edges(random_levels<std::uint8_t>(least + 3, 300, rng, 255), options, {1, 8, 64});
        expect_same_edges(scene(70, 90, 1), options, {1, 2});
    }
}

TEST(Canny, BandsCoverTheRowsInOrder) {
    for (int rows : {1, 63, 64, 129, 3000})
        for (int threads : {1, 2, 3, 8, INT_MAX}) {
            const std::vector<int> bands = vision::detail::canny_bands(rows, threads);
            ASSERT_GE(bands.size(), 2u);
            EXPECT_EQ(bands.front(), 0);
            EXPECT_EQ(bands.back(), rows);
            for (std::size_t k = 1; k < bands.size(); ++k) EXPECT_LT(bands[k - 1], bands[k]);
            if (threads == 1) {
                EXPECT_EQ(bands.size(), 2u);
            }
        }
}

TEST(Canny, TheBundledPhoto) {
    const vision::Image photo = vision::read_gray(KESTRIX_SAMPLE_IMAGE);
    Levels<std::uint8_t> image{photo.dims()[0], photo.dims()[1], {}};
    for (int p = 0; p < photo.length(); ++p) image.values.push_back(static_cast<std::uint8_t>(photo.data()[p]));
    for (const CannyOptions& options : modes) expect_same_edges(image, options, {1, 2, 3, 8, INT_MAX});
}

TEST(Canny, TwelveMegapixels) {
    const Levels<std::uint8_t> image = scene(3000, 4000, 12);
    for (CannyMode mode : {CannyMode::classic, CannyMode::stages})
        expect_same_edges(image, {20, 50, 1, mode}, {1, 2, 3, 8}, {simd::best_isa()});
}

TEST(Canny, RefusesBadArguments) {
    const std::vector<std::uint8_t> image(100, 0);
    std::vector<std::uint8_t> edges(100);
    const auto message = [&](const CannyOptions& options, int threads, int rows) {
        try {
            vision::detail::canny(vision::Plane<std::uint8_t>{image.data(), rows, 10}, options, edges.data(), threads,
                                  simd::best_isa());
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message({20, 50, 1, CannyMode::classic}, 0, 10), "canny: threads must be >= 1, got 0");
    EXPECT_EQ(message({20, 50, -1, CannyMode::classic}, 1, 10), "canny: blur must be >= 0, got -1");
    EXPECT_EQ(message({20, 50, 1, CannyMode::stages}, 2, 6),
              "canny: image is 6 x 10; the detector needs at least 7 x 7");
}

}  // namespace
