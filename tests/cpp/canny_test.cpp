// The fused, banded detector against its plain definitions, bit for bit, in both modes,
// for every option, input depth, instruction set and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_images.hpp"
#include "canny/canny.hpp"
#include "canny/canny_checks.hpp"
#include "canny/canny_flood.hpp"
#include "canny/canny_fused.hpp"
#include "imageio/image_io.hpp"

using simd::Isa;
using vision::CannyBorder;
using vision::CannyMode;
using vision::CannyNorm;
using vision::CannyOptions;

namespace {

// Levels of any depth, `channels` interleaved a pixel, with the float copy that the
// definitions read and an optional mask.
template <typename T>
struct Levels {
    int rows, cols;
    std::vector<T> values;
    int channels = 1;
    std::vector<std::uint8_t> mask{};
    std::vector<float> floats() const { return {values.begin(), values.end()}; }
    const std::uint8_t* mask_data() const { return mask.empty() ? nullptr : mask.data(); }
    vision::CannyImage<T> image() const { return {values.data(), rows, cols, channels, mask_data()}; }
};

std::string describe(const CannyOptions& o) {
    std::ostringstream out;
    out << (o.mode == CannyMode::classic ? "classic" : "stages") << " blur " << o.blur << " sigma " << o.sigma
        << " border " << vision::canny_border_name(o.border) << (o.norm == CannyNorm::l2 ? " L2" : " L1")
        << " aperture " << o.aperture << (o.quantiles ? " quantiles" : "") << " low " << o.low << " high " << o.high;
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
// instruction set, in strips of `strip_width` columns (0: the detector's own); returns the
// edges.
template <typename T>
std::vector<std::uint8_t> expect_same_edges(const Levels<T>& image, const CannyOptions& options,
                                            const std::vector<int>& thread_counts,
                                            const std::vector<Isa>& isas = simd::runnable_isas(), int strip_width = 0) {
    const std::vector<float> floats = image.floats();
    const std::size_t pixels = std::size_t(image.rows) * std::size_t(image.cols);
    std::vector<std::uint8_t> expected(pixels, 7), actual(pixels);
    vision::reference::canny({floats.data(), image.rows, image.cols, image.channels, image.mask_data()}, options,
                             expected.data());
    for (int threads : thread_counts)
        for (Isa isa : isas) {
            std::fill(actual.begin(), actual.end(), std::uint8_t{7});
            vision::detail::canny(image.image(), options, actual.data(), threads, isa, strip_width);
            EXPECT_EQ(first_difference(actual, expected, image.cols), "")
                << image.rows << " x " << image.cols << " x " << image.channels << (image.mask.empty() ? " " : " masked ")
                << describe(options) << " threads " << threads << " " << simd::name(isa) << " strips " << strip_width;
        }
    return expected;
}

// Random levels with ties and plateaus; with `special_odds` > 0 about one float value in
// special_odds / 5 is NaN, ±inf, huge or -0.
Levels<float> random_floats(int rows, int cols, int channels, std::mt19937& rng, int special_odds) {
    const vision::Image image = test_images::random_image(rows, cols * channels, rng, special_odds);
    return {rows, cols, std::vector<float>(image.data(), image.data() + image.length()), channels};
}

template <typename T>
Levels<T> random_levels(int rows, int cols, int channels, std::mt19937& rng, int most) {
    std::uniform_int_distribution<int> level(0, most);
    Levels<T> image{rows, cols, std::vector<T>(std::size_t(rows) * std::size_t(cols) * std::size_t(channels)), channels};
    for (T& v : image.values) v = static_cast<T>(level(rng));
    return image;
}

// A smooth scene with structure at every scale: rings, a ramp and noise, on 0..255, the
// channels shifted against one another.
Levels<std::uint8_t> scene(int rows, int cols, std::uint32_t seed, int channels = 1) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-6, 6);
    Levels<std::uint8_t> image{rows, cols, std::vector<std::uint8_t>(std::size_t(rows) * std::size_t(cols) * std::size_t(channels)), channels};
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            for (int c = 0; c < channels; ++c) {
                const double r = std::hypot(i - rows * (0.4 + 0.1 * c), j - cols * 0.6);
                const double v = 128 + 80 * std::sin(r / 9.0) * std::cos(j / 71.0) + 0.02 * (i - j) + noise(rng);
                image.values[(std::size_t(i) * std::size_t(cols) + std::size_t(j)) * std::size_t(channels) + std::size_t(c)] =
                    static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
            }
    return image;
}

// A disc of the mask, with a ragged rim, over a quarter of the image and more.
template <typename T>
void add_mask(Levels<T>& image, std::mt19937& rng) {
    std::uniform_int_distribution<int> ragged(0, 3);
    image.mask.resize(std::size_t(image.rows) * std::size_t(image.cols));
    const double radius = 0.45 * std::max(image.rows, image.cols);
    for (int i = 0; i < image.rows; ++i)
        for (int j = 0; j < image.cols; ++j)
            image.mask[std::size_t(i) * std::size_t(image.cols) + std::size_t(j)] =
                std::hypot(i - image.rows / 2.0, j - image.cols / 2.0) < radius + ragged(rng);
}

CannyOptions classic(double low, double high, int blur = 1) { return {low, high, blur, CannyMode::classic}; }

// The classic mode's options, each with its channels and whether a mask is given.
struct Case {
    const char* name;
    CannyOptions options;
    int channels = 1;
    bool masked = false;
};

CannyOptions with(CannyOptions o, double sigma, CannyBorder border, CannyNorm norm = CannyNorm::l2, int aperture = 3,
                  bool quantiles = false) {
    o.sigma = sigma;
    o.border = border;
    o.norm = norm;
    o.aperture = aperture;
    o.quantiles = quantiles;
    return o;
}

const Case cases[] = {
    {"default", classic(20, 50)},
    {"no_blur", classic(20, 50, 0)},
    {"two_blurs_l1", with(classic(5, 15, 2), -1, CannyBorder::nearest, CannyNorm::l1)},
    {"sigma_0", with(classic(20, 50), 0, CannyBorder::nearest)},
    {"sigma_1_4", with(classic(10, 30), 1.4, CannyBorder::nearest)},
    {"wide_sigma_mirror", with(classic(1, 4), 3.0, CannyBorder::mirror)},
    {"wide_sigma_reflect_aperture_7", with(classic(10, 40), 2.6, CannyBorder::reflect, CannyNorm::l2, 7)},
    {"sigma_0_6_aperture_5_mirror", with(classic(40, 120), 0.6, CannyBorder::mirror, CannyNorm::l2, 5)},
    {"aperture_5_reflect", with(classic(60, 200), -1, CannyBorder::reflect, CannyNorm::l2, 5)},
    {"aperture_7_constant_l1", with(classic(300, 3000, 0), -1, CannyBorder::constant, CannyNorm::l1, 7)},
    {"mirror", with(classic(20, 50), -1, CannyBorder::mirror)},
    {"reflect_no_blur", with(classic(20, 50, 0), -1, CannyBorder::reflect)},
    {"constant", with(classic(20, 50), -1, CannyBorder::constant)},
    {"valid", with(classic(20, 50), -1, CannyBorder::valid)},
    {"valid_sigma_aperture_5", with(classic(30, 90), 1, CannyBorder::valid, CannyNorm::l2, 5)},
    {"zero_thresholds", classic(0, 0)},
    {"colour", classic(20, 50), 3},
    {"colour_alpha_sigma_l1", with(classic(20, 60), 1.1, CannyBorder::reflect, CannyNorm::l1), 4},
    {"mask", classic(20, 50), 1, true},
    {"mask_sigma_reflect", with(classic(10, 40), 1.2, CannyBorder::reflect), 1, true},
    {"mask_colour_constant", with(classic(20, 50, 2), -1, CannyBorder::constant), 3, true},
    {"quantiles", with(classic(0.7, 0.9), -1, CannyBorder::nearest, CannyNorm::l2, 3, true)},
    {"quantiles_mask_sigma", with(classic(0.5, 0.95), 0.8, CannyBorder::mirror, CannyNorm::l1, 3, true), 1, true},
    {"quantiles_ends_valid", with(classic(0, 1), -1, CannyBorder::valid, CannyNorm::l2, 3, true)},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Classic : public testing::TestWithParam<Case> {
protected:
    // Each image of the case's channels, masked when the case is.
    template <typename T>
    Levels<T> prepared(Levels<T> image, std::mt19937& rng) const {
        if (GetParam().masked) add_mask(image, rng);
        return image;
    }
    bool fits(int rows, int cols) const {
        const CannyOptions& o = GetParam().options;
        const int side = o.border == CannyBorder::valid ? 2 * vision::canny_margin(o) + 1 : 1;
        return rows >= side && cols >= side;
    }
};

TEST_P(Classic, SmallSizesOfEveryKindOfInput) {
    const Case& c = GetParam();
    std::mt19937 rng(17);
    for (int rows : {1, 2, 3, 7, 12, 31})
        for (int cols : {1, 2, 5, 6, 13, 40}) {
            if (!fits(rows, cols)) continue;
            for (int special : {0, 41})
                expect_same_edges(prepared(random_floats(rows, cols, c.channels, rng, special), rng), c.options, {1, 2});
            expect_same_edges(prepared(random_levels<std::uint8_t>(rows, cols, c.channels, rng, 255), rng), c.options, {1});
            expect_same_edges(prepared(random_levels<std::uint16_t>(rows, cols, c.channels, rng, 65535), rng), c.options, {1});
        }
}

// Random specials in the input rows and columns around every meeting of bands and of
// `strips` column strips of `strip_width` columns (0: the detector's own, narrower with a
// mask) that a band works through, on a scene. The image with specials on `threads`, the
// plain scene on `scene_threads`.
void expect_bands_and_strips_with_special_values(const Case& c, int strips, int strip_width,
                                                 const std::vector<int>& threads,
                                                 const std::vector<int>& scene_threads) {
    std::mt19937 rng(99);
    const auto prepared = [&](auto image) {
        if (c.masked) add_mask(image, rng);
        return image;
    };
    const int strip = strip_width > 0 ? strip_width
                      : c.masked      ? vision::detail::canny_mask_strip_width
                                      : vision::detail::canny_strip_width;
    const Levels<std::uint8_t> base = scene(64 * 8 + 5, (strips - 1) * strip + 7, 3, c.channels);
    Levels<float> image = prepared(Levels<float>{base.rows, base.cols, base.floats(), c.channels});
    const int reach = vision::canny_margin(c.options) + 1;
    const Levels<float> specials = random_floats(base.rows, base.cols, c.channels, rng, 30);
    for (int i = 0; i < base.rows; ++i)
        for (int j = 0; j < base.cols; ++j) {
            const int from_band = i % 64, from_strip = j % strip;
            const bool near = from_band <= reach || from_band >= 64 - reach || from_strip <= reach ||
                              from_strip >= strip - reach;
            for (int k = 0; k < c.channels; ++k) {
                const std::size_t p = (std::size_t(i) * std::size_t(base.cols) + std::size_t(j)) * std::size_t(c.channels) + std::size_t(k);
                if (near && (!std::isfinite(specials.values[p]) || j % 7 == 0)) image.values[p] = specials.values[p];
            }
        }
    expect_same_edges(image, c.options, threads, simd::runnable_isas(), strip_width);
    const std::vector<std::uint8_t> edges =
        expect_same_edges(prepared(base), c.options, scene_threads, simd::runnable_isas(), strip_width);
    if (c.options.low > 0) {
        EXPECT_TRUE(std::any_of(edges.begin(), edges.end(), [](std::uint8_t e) { return e != 0; }));
    }
}

// Narrow strips, so that every option has a strip between two others on a small image: 61
// columns, which no vector divides, end every strip in a part vector. With the threads
// that split the bands.
constexpr int narrow_strips = 61;
TEST_P(Classic, BandsAndStripsWithSpecialValues) {
    expect_bands_and_strips_with_special_values(GetParam(), 3, narrow_strips, {1, 2, 3, 8}, {2, 3, 8});
}

// Differences first: a flat image has gradient 0 exactly, so no edges even at thresholds
// 0, whatever the level, except where a zero border or a mask's rim makes a step.
TEST_P(Classic, FlatImagesHaveNoEdgesAtZeroThresholds) {
    const Case& c = GetParam();
    if (c.masked || c.options.border == CannyBorder::constant) GTEST_SKIP();
    CannyOptions options = c.options;
    options.low = options.high = 0;
    const int side = 2 * vision::canny_margin(options) + 9;
    for (int level = 0; level < 256; ++level) {
        const Levels<std::uint8_t> flat{side, side + 3, std::vector<std::uint8_t>(std::size_t(side * (side + 3) * c.channels), std::uint8_t(level)), c.channels};
        const std::vector<std::uint8_t> edges = expect_same_edges(flat, options, {2}, {simd::best_isa()});
        ASSERT_EQ(std::count(edges.begin(), edges.end(), 0), std::ptrdiff_t(edges.size())) << level;
    }
}

INSTANTIATE_TEST_SUITE_P(Options, Classic, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A strip of the detector's own width with neighbours on both sides, on a few options: the
// wide strips make this image large, so not every option.
TEST(Classic, AStripBetweenTwoOthers) {
    for (const Case& c : cases) {
        const std::string name = c.name;
        if (name == "default" || name == "sigma_1_4" || name == "colour" || name == "valid" || name == "mask" ||
            name == "quantiles")
            expect_bands_and_strips_with_special_values(c, 3, 0, {1, 2}, {2});
    }
}

// Strips and bands that the mask covers whole, beside ones that it does not: two small
// holes, one inside a strip of the detector's own width and one across the end of it, so
// that the blocks around them go in narrower strips between blocks that need no mask.
TEST(Classic, AMaskWithSmallHoles) {
    using vision::detail::canny_mask_strip_width, vision::detail::canny_strip_width;
    for (const Case& c : cases) {
        if (!c.masked) continue;
        Levels<std::uint8_t> image = scene(64 * 6 + 5, canny_strip_width + canny_mask_strip_width + 40, 4, c.channels);
        image.mask.assign(std::size_t(image.rows) * std::size_t(image.cols), 1);
        const auto hole = [&](int top, int bottom, int left, int right) {
            for (int i = top; i < bottom; ++i)
                for (int j = left; j < right; ++j) image.mask[std::size_t(i) * std::size_t(image.cols) + std::size_t(j)] = 0;
        };
        hole(150, 170, 300, 330);
        hole(290, 300, canny_strip_width - 10, canny_strip_width + 10);
        expect_same_edges(image, c.options, {1, 3, 8});
    }
}

TEST(Classic, AnAllTrueMaskIsNoMask) {
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        if (c.options.border == CannyBorder::valid) continue;
        Levels<std::uint8_t> image = scene(150, 97, 5, c.channels);
        const std::vector<std::uint8_t> plain = expect_same_edges(image, c.options, {1});
        image.mask.assign(std::size_t(150 * 97), 1);
        EXPECT_EQ(first_difference(expect_same_edges(image, c.options, {2}), plain, 97), "") << c.name;
    }
}

// The border rule continues numpy.pad's patterns however far it reaches.
TEST(Classic, BorderIndicesFollowNumpyPad) {
    const auto padded = [](int n, int width, CannyBorder border) {
        std::vector<std::ptrdiff_t> out;
        for (int i = -width; i < n + width; ++i) out.push_back(vision::border_index(i, n, border));
        return out;
    };
    // numpy.pad(range(n), width, mode) for "reflect" (mirror) and "symmetric" (reflect).
    EXPECT_EQ(padded(3, 5, CannyBorder::mirror), (std::vector<std::ptrdiff_t>{1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1}));
    EXPECT_EQ(padded(2, 3, CannyBorder::mirror), (std::vector<std::ptrdiff_t>{1, 0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(padded(1, 2, CannyBorder::mirror), (std::vector<std::ptrdiff_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(padded(3, 7, CannyBorder::reflect),
              (std::vector<std::ptrdiff_t>{0, 0, 1, 2, 2, 1, 0, 0, 1, 2, 2, 1, 0, 0, 1, 2, 2}));
    EXPECT_EQ(padded(2, 2, CannyBorder::nearest), (std::vector<std::ptrdiff_t>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(padded(2, 1, CannyBorder::constant), (std::vector<std::ptrdiff_t>{-1, 0, 1, -1}));
}

TEST(Classic, GaussianWeights) {
    EXPECT_EQ(vision::gaussian_weights(1.0).size(), 5u);  // r = floor(4.5)
    EXPECT_EQ(vision::gaussian_weights(0.6).size(), 3u);  // r = floor(2.9)
    const std::vector<float> w = vision::gaussian_weights(2.0);
    double sum = w[0];
    for (std::size_t k = 1; k < w.size(); ++k) {
        EXPECT_LT(w[k], w[k - 1]);
        sum += 2.0 * w[k];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
}

// The quantiles are order statistics of the magnitudes: with high = 1 no pixel is
// above the largest, and with low = high = 0 every kept pixel above the least is an edge.
TEST(Classic, QuantilesAtTheEnds) {
    const Levels<std::uint8_t> image = scene(120, 90, 8);
    CannyOptions options = with(classic(1, 1), -1, CannyBorder::nearest, CannyNorm::l2, 3, true);
    std::vector<std::uint8_t> edges = expect_same_edges(image, options, {1, 3});
    EXPECT_EQ(std::count(edges.begin(), edges.end(), 0), std::ptrdiff_t(edges.size()));
    options.low = options.high = 0;
    const std::vector<std::uint8_t> all = expect_same_edges(image, options, {1, 3});
    EXPECT_EQ(first_difference(all, expect_same_edges(image, classic(0, 0), {1}), 90), "");
}

// Stages mode.
const CannyOptions stage_modes[] = {
    {20, 50, 1, CannyMode::stages}, {0, 0, 0, CannyMode::stages}, {30, 60, 2, CannyMode::stages}, {0, 90, 1, CannyMode::stages}};

TEST(Stages, RandomSpecialValuesOnEverySizeAndInstructionSet) {
    std::mt19937 rng(2024);
    for (const CannyOptions& options : stage_modes) {
        const int least = 2 * vision::canny_margin(options) + 1;
        for (int rows : {least, least + 1, least + 9})
            for (int cols = least; cols < least + 40; cols += 7)
                for (int special : {0, 41, 401}) expect_same_edges(random_floats(rows, cols, 1, rng, special), options, {1, 2});
    }
}

TEST(Stages, EightAndSixteenBitLevelsAndThreads) {
    std::mt19937 rng(7);
    for (const CannyOptions& options : stage_modes) {
        expect_same_edges(random_levels<std::uint8_t>(150, 97, 1, rng, 255), options, {1, 3});
        expect_same_edges(random_levels<std::uint16_t>(150, 97, 1, rng, 65535), options, {1, 3});
        expect_same_edges(scene(64 * 7 + 9, vision::detail::canny_strip_width + 17, 3), options, {1, 2, 3, 8});
        expect_same_edges(scene(64 * 7 + 9, 3 * narrow_strips + 17, 3), options, {1, 3}, simd::runnable_isas(),
                          narrow_strips);
    }
}

TEST(Stages, FlatImagesOfEveryLevelHaveNoEdges) {
    for (int level = 0; level < 256; level += 5)
        for (const CannyOptions& options : stage_modes) {
            if (options.low == 0) continue;  // a zero threshold marks flat pixels
            const int side = 2 * vision::canny_margin(options) + 9;
            const Levels<std::uint8_t> image{side, side + 64, std::vector<std::uint8_t>(std::size_t(side) * (side + 64), std::uint8_t(level))};
            const std::vector<std::uint8_t> edges = expect_same_edges(image, options, {1, 2});
            EXPECT_EQ(std::count(edges.begin(), edges.end(), 0), std::ptrdiff_t(edges.size())) << level;
        }
}

// A faint vertical edge whose only strong part is at the top, crossing every row where
// bands meet, beside faint steps that lie along those rows: the growth must cross every
// meeting, and the steps, which it never reaches, stay out.
TEST(Canny, EdgesGrowAcrossBands) {
    for (CannyMode mode : {CannyMode::classic, CannyMode::stages}) {
        const CannyOptions options{10, 50, 1, mode};
        const int b = vision::canny_margin(options);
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
        const std::vector<std::uint8_t> edges = expect_same_edges(image, options, {1, 2, 3, 8});
        if (mode == CannyMode::stages) continue;  // its suppression keeps the step's whole width
        int bottom_edges = 0;
        for (int j = 0; j < cols; ++j) bottom_edges += edges[std::size_t(rows - b - 2) * std::size_t(cols) + std::size_t(j)] != 0;
        EXPECT_EQ(bottom_edges, 1);
    }
}

// The growth on class maps of its own, band by band and then across the meetings as the
// detector runs it, against a plain 8-connected flood: random maps of every width from 1
// (the first and last columns have no neighbours beyond them, though the pixel before a
// row's first lies just before it in memory), cut into bands in every way that the
// thread counts give.
std::vector<std::uint8_t> plain_flood(const std::vector<std::uint8_t>& classes, int rows, int cols) {
    std::vector<std::uint8_t> edges(classes.size(), 0);
    std::vector<std::pair<int, int>> stack;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (classes[std::size_t(i * cols + j)] == vision::detail::code_edge) stack.emplace_back(i, j);
    while (!stack.empty()) {
        const auto [i, j] = stack.back();
        stack.pop_back();
        if (edges[std::size_t(i * cols + j)] != 0) continue;
        edges[std::size_t(i * cols + j)] = 255;
        for (int y = std::max(i - 1, 0); y <= std::min(i + 1, rows - 1); ++y)
            for (int x = std::max(j - 1, 0); x <= std::min(j + 1, cols - 1); ++x)
                if (classes[std::size_t(y * cols + x)] != vision::detail::code_nothing) stack.emplace_back(y, x);
    }
    return edges;
}

// Grows `map` band by band and across the meetings as the detector does, and checks it
// against the plain flood; counts the pending pixels that the bands left.
void expect_plain_growth(std::vector<std::uint8_t> map, int rows, int cols, int threads, Isa isa, std::size_t& held) {
    const std::vector<std::uint8_t> expected = plain_flood(map, rows, cols);
    const std::vector<int> bands = vision::detail::canny_bands(rows, threads);
    std::vector<vision::detail::PendingPixels> pending(bands.size() - 1);
    for (std::size_t k = 0; k + 1 < bands.size(); ++k)
        vision::detail::flood_band(map.data(), cols, cols, bands[k], bands[k + 1], k > 0, k + 2 < bands.size(), isa,
                                   pending[k]);
    for (const vision::detail::PendingPixels& p : pending)
        if (p.bits)
            for (int r = 0; r < p.bits->rows(); ++r)
                for (int w = 0; w < p.bits->words(); ++w) held += std::size_t(std::popcount(p.bits->row(r)[w]));
    vision::detail::flood_across(map.data(), cols, cols, pending, threads);
    ASSERT_EQ(first_difference(map, expected, cols), "")
        << cols << " columns, " << threads << " threads, " << simd::name(isa);
}

TEST(Canny, GrowthStaysInsideTheMapsColumns) {
    std::mt19937 random(7);
    // Mostly weak pixels, few edges: long paths that cross the meetings, the first and last
    // columns and the boundaries of 64 columns; and fewer weak pixels. The pending pixels
    // are counted, so that the growth across the meetings is known to have work.
    std::size_t held = 0;
    for (Isa isa : simd::runnable_isas())
        for (unsigned weak : {55u, 30u})
            for (int cols : {1, 2, 3, 5, 64, 67, 128, 200})
                for (int threads : {1, 2, 3, 8})
                    for (int trial = 0; trial < 20; ++trial) {
                        const int rows = 200;
                        std::vector<std::uint8_t> map(std::size_t(rows * cols));
                        for (std::uint8_t& code : map) {
                            const auto r = random() % 100;
                            code = r < 2      ? vision::detail::code_edge
                                   : r < weak ? vision::detail::code_weak
                                              : vision::detail::code_nothing;
                        }
                        expect_plain_growth(map, rows, cols, threads, isa, held);
                    }
    EXPECT_GT(held, 0u);
}

// Weak paths that wind down and up the rows, turning at the top and bottom of each band
// and going on into the next, from one edge pixel at the top: a sweep down or up the rows
// reaches one more leg, and a band with more legs than its sweeps may take goes on pixel by
// pixel; the bands below hold them all as pending pixels. And, in maps of their own, rows
// of weak pixels across words of 64 columns, reached from either end.
TEST(Canny, GrowthAlongWindingPathsAndLongRows) {
    std::size_t held = 0;
    for (Isa isa : simd::runnable_isas())
        for (bool winding : {true, false})
            for (int threads : {1, 3})
                for (int cols : {9, 130, 401}) {
                    const int rows = 400;
                    const std::vector<int> bands = vision::detail::canny_bands(rows, threads);
                    std::vector<std::uint8_t> map(std::size_t(rows * cols), vision::detail::code_nothing);
                    const auto at = [&](int i, int j) -> std::uint8_t& { return map[std::size_t(i * cols + j)]; };
                    for (std::size_t k = 0; k + 1 < bands.size(); ++k) {
                        const int top = bands[k], bottom = bands[k + 1] - 1;
                        if (!winding) {
                            for (int i = top + 1; i < bottom; i += 4) {
                                for (int j = 0; j < cols; ++j) at(i, j) = vision::detail::code_weak;
                                at(i, i % 8 == 1 ? 0 : cols - 1) = vision::detail::code_edge;
                            }
                            continue;
                        }
                        for (int j = 0; j < cols; j += 2) {
                            for (int i = top; i <= bottom; ++i) at(i, j) = vision::detail::code_weak;
                            if (j + 1 < cols) at(j / 2 % 2 == 0 ? bottom : top, j + 1) = vision::detail::code_weak;
                        }
                    }
                    if (winding) at(0, 0) = vision::detail::code_edge;
                    expect_plain_growth(map, rows, cols, threads, isa, held);
                }
    EXPECT_GT(held, 0u);
}

TEST(Canny, BandsCoverTheRowsInOrder) {
    for (int rows : {1, 63, 64, 129, 1080, 2160, 3000})
        for (int threads : {1, 2, 3, 8, 15, INT_MAX}) {
            const std::vector<int> bands = vision::detail::canny_bands(rows, threads);
            ASSERT_GE(bands.size(), 2u);
            EXPECT_EQ(bands.front(), 0);
            EXPECT_EQ(bands.back(), rows);
            for (std::size_t k = 1; k < bands.size(); ++k) EXPECT_LT(bands[k - 1], bands[k]);
            const int count = int(bands.size()) - 1;
            if (threads == 1) {
                EXPECT_EQ(count, 1);
            }
            // No thread is left a band more than the others (1080 rows: 15 bands on 15 threads, not 16).
            if (count > threads) {
                EXPECT_EQ(count % threads, 0) << rows << " rows, " << threads << " threads";
            }
        }
}

TEST(Canny, TheBundledPhoto) {
    const vision::Image photo = imageio::read_gray(KESTRIX_SAMPLE_IMAGE);
    Levels<std::uint8_t> image{photo.dims()[0], photo.dims()[1], {}};
    for (int p = 0; p < photo.length(); ++p) image.values.push_back(static_cast<std::uint8_t>(photo.data()[p]));
    for (const CannyOptions& options : {classic(20, 50), classic(20, 50, 0), stage_modes[0]})
        expect_same_edges(image, options, {1, 2, 3, 8, INT_MAX});
}

// Quantile calls reuse memory from the calls before them (the tallies' lists, and the
// whole-image buffer when the sample misleads): a large image, then a smaller masked one
// (whose values in the rows without a mask must not be left from the large one), then
// both from several threads at once, each call bit for bit its definition.
TEST(Canny, QuantileCallsInARowAndAtOnce) {
    std::mt19937 rng(31);
    const Levels<std::uint8_t> large = scene(400, 300, 5);
    Levels<std::uint8_t> small = scene(150, 120, 6);
    add_mask(small, rng);
    // No mask on the last rows: the detector passes over such blocks of rows.
    std::fill(small.mask.begin() + 100 * 120, small.mask.end(), std::uint8_t{0});
    const CannyOptions plain = with(classic(0.6, 0.9), -1, CannyBorder::nearest, CannyNorm::l2, 3, true);
    const CannyOptions masked = with(classic(0.5, 0.8), 1.5, CannyBorder::reflect, CannyNorm::l2, 3, true);
    const std::vector<std::uint8_t> expected[2] = {expect_same_edges(large, plain, {2}, {simd::best_isa()}),
                                                   expect_same_edges(small, masked, {2}, {simd::best_isa()})};
    std::vector<std::string> differences(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const Levels<std::uint8_t>& image = t % 2 == 0 ? large : small;
            std::vector<std::uint8_t> edges(image.values.size());
            for (int round = 0; round < 3; ++round) {
                vision::detail::canny(image.image(), t % 2 == 0 ? plain : masked, edges.data(), 2, simd::best_isa());
                differences[std::size_t(t)] += first_difference(edges, expected[t % 2], image.cols);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(differences, std::vector<std::string>(4));
}

TEST(Canny, TwelveMegapixels) {
    const Levels<std::uint8_t> image = scene(3000, 4000, 12);
    for (CannyMode mode : {CannyMode::classic, CannyMode::stages})
        expect_same_edges(image, {20, 50, 1, mode}, {1, 2, 3, 8}, {simd::best_isa()});
}

TEST(Canny, RefusesBadArguments) {
    const std::vector<std::uint8_t> image(100, 0), mask(100, 1);
    std::vector<std::uint8_t> edges(100);
    const auto message = [&](CannyOptions options, int threads, int rows, int channels = 1, bool masked = false) {
        try {
            vision::detail::canny(vision::CannyImage<std::uint8_t>{image.data(), rows, 10 / channels, channels,
                                                                   masked ? mask.data() : nullptr},
                                  options, edges.data(), threads, simd::best_isa());
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(classic(20, 50), 0, 10), "canny: threads must be >= 1, got 0");
    EXPECT_EQ(message(classic(20, 50, -1), 1, 10), "canny: blur must be >= 0, got -1");
    EXPECT_EQ(message({20, 50, 1, CannyMode::stages}, 2, 6), "canny: image is 6 x 10; the detector needs at least 7 x 7");
    EXPECT_EQ(message(with(classic(20, 50), -1, CannyBorder::valid), 2, 6),
              "canny: image is 6 x 10; the detector needs at least 7 x 7");
    EXPECT_EQ(message(with(classic(20, 50), -1, CannyBorder::nearest, CannyNorm::l2, 4), 1, 10),
              "canny: aperture must be 3, 5 or 7, got 4");
    EXPECT_EQ(message(with(classic(20, 50), std::nan(""), CannyBorder::nearest), 1, 10),
              "canny: sigma must be a finite number >= 0 and at most 1000, got nan");
    EXPECT_EQ(message(classic(20, 50), 1, 5, 2), "canny: the image must have 1, 3 or 4 channels, got 2");
    EXPECT_EQ(message(with(classic(20, 50), -1, CannyBorder::valid), 1, 10, 1, true),
              "canny: a mask cannot be used with border \"valid\"");
    EXPECT_EQ(message(with(classic(0.5, 2), -1, CannyBorder::nearest, CannyNorm::l2, 3, true), 1, 10),
              "canny: quantiles must lie in [0, 1]");
    EXPECT_EQ(message(with({20, 50, 1, CannyMode::stages}, 1, CannyBorder::nearest), 1, 10),
              "canny: stages mode takes only blur and threads");
    EXPECT_EQ(message(classic(60, 50), 1, 10), "canny: low must be <= high");
    EXPECT_EQ(message(classic(20, 50), 1, 1), "no error");
}

}  // namespace
