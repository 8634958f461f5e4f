// Every fast kernel, on every instruction set this CPU runs, against its plain
// definition, bit for bit, over a sweep of shapes and awkward values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <tuple>

#include "tensor/conv.hpp"
#include "vision/edges.hpp"

using simd::Isa;
using vision::Image;

namespace {

// Integers (so ties and plateaus are common), negatives, and with `special_odds` > 0 one
// pixel in about special_odds / 5 that is huge, NaN, infinite or -0.
Image random_image(int rows, int cols, std::mt19937& rng, int special_odds) {
    Image image = Image::uninitialized(rows, cols);
    std::uniform_int_distribution<int> level(-30, 90), pick(0, std::max(special_odds, 1) - 1);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 3e38f, -0.0f};
    for (int i = 0; i < image.length(); ++i) {
        const int p = pick(rng);
        image.data()[i] = special_odds > 0 && p < 5 ? specials[p] : static_cast<float>(level(rng)) * 2.5f;
    }
    return image;
}

// Empty when the two are the same bit for bit (any NaN matching any NaN), else where and how
// they first differ.
std::string first_difference(const Image& actual, const Image& expected) {
    std::ostringstream out;
    out.precision(9);
    if (actual.rank() != expected.rank() || actual.dims()[0] != expected.dims()[0] ||
        actual.dims()[1] != expected.dims()[1]) {
        out << "shapes differ";
        return out.str();
    }
    for (int i = 0; i < actual.dims()[0]; ++i)
        for (int j = 0; j < actual.dims()[1]; ++j) {
            const float a = actual.element(i, j), e = expected.element(i, j);
            if (std::memcmp(&a, &e, sizeof a) != 0 && !(std::isnan(a) && std::isnan(e))) {
                out << "first difference at (" << i << ", " << j << "): " << a << " != " << e;
                return out.str();
            }
        }
    return "";
}

struct Stage {
    const char* name;
    int smallest;  // the least rows and columns the stage accepts
    std::function<Image(const Image&, Isa)> fast;
    std::function<Image(const Image&)> plain;
};

const Stage stages[] = {
    {"gaussian_blur", 5, [](const Image& im, Isa isa) { return vision::detail::gaussian_blur(im, 1, isa); },
     [](const Image& im) { return vision::reference::gaussian_blur(im, 1); }},
    {"gaussian_blur x2", 9, [](const Image& im, Isa isa) { return vision::detail::gaussian_blur(im, 2, isa); },
     [](const Image& im) { return vision::reference::gaussian_blur(im, 2); }},
    {"sobel_operator", 3, vision::detail::sobel_operator, vision::reference::sobel_operator},
    {"non_max_suppression", 1, vision::detail::non_max_suppression, vision::reference::non_max_suppression},
    {"double_threshold", 1, [](const Image& im, Isa isa) { return vision::detail::double_threshold(im, 20, 90, isa); },
     [](const Image& im) { return vision::reference::double_threshold(im, 20, 90); }},
    {"hysterisis", 1, [](const Image& im, Isa isa) { return vision::detail::hysterisis(im, 20, 90, isa); },
     [](const Image& im) { return vision::reference::hysterisis(im, 20, 90); }},
    // Pixels at or above `high` are strong even below `low`.
    {"hysterisis, low above high", 1,
     [](const Image& im, Isa isa) { return vision::detail::hysterisis(im, 90, 20, isa); },
     [](const Image& im) { return vision::reference::hysterisis(im, 90, 20); }},
};

// The blur's trace lines would flood the test log.
class QuietStdout {
public:
    QuietStdout() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
    ~QuietStdout() { std::cout.rdbuf(saved_); }

private:
    std::ostringstream sink_;
    std::streambuf* saved_;
};

TEST(FastKernels, MatchTheirDefinitionsOnEveryInstructionSet) {
    const QuietStdout quiet;
    std::mt19937 rng(12345);
    for (int rows : {1, 2, 3, 4, 5, 6, 7, 9, 10, 17, 33})
        for (int cols = 1; cols <= 70; ++cols)
            // Dense special values, none, and a few (so that some rows hold only finite values).
            for (int special : {41, 0, 401}) {
                const Image image = random_image(rows, cols, rng, special);
                for (const Stage& stage : stages) {
                    if (rows < stage.smallest || cols < stage.smallest) continue;
                    const Image expected = stage.plain(image);
                    for (Isa isa : simd::runnable_isas()) {
                        const std::string difference = first_difference(stage.fast(image, isa), expected);
                        ASSERT_EQ(difference, "") << stage.name << " on " << simd::name(isa) << ", " << rows << " x "
                                                  << cols << ", special values 5 in " << special;
                    }
                }
            }
}

TEST(FastKernels, LargeImages) {
    const QuietStdout quiet;
    std::mt19937 rng(7);
    // The last is wider than the column blocks of the streaming convolution.
    for (auto [rows, cols, special] : {std::tuple{300, 517, 41}, {1024, 129, 41}, {300, 517, 5000}, {12, 4200, 20000}}) {
        const Image image = random_image(rows, cols, rng, special);
        for (const Stage& stage : stages) {
            const Image expected = stage.plain(image);
            for (Isa isa : simd::runnable_isas())
                ASSERT_EQ(first_difference(stage.fast(image, isa), expected), "")
                    << stage.name << " on " << simd::name(isa) << ", " << rows << " x " << cols;
        }
    }
}

TEST(FastKernels, ConvWithKernelsOfEveryShape) {
    std::mt19937 rng(99);
    for (auto [kh, kw] : {std::pair{1, 1}, {2, 3}, {3, 3}, {5, 5}, {4, 7}, {5, 1}, {1, 6}})
        for (int rows : {kh, kh + 1, kh + 8})
            for (int cols = kw; cols <= kw + 40; ++cols) {
                const Image image = random_image(rows, cols, rng, 41);
                const Image kernel = random_image(kh, kw, rng, 0);
                const Image expected = tensor::reference::conv(image, kernel);
                for (Isa isa : simd::runnable_isas())
                    ASSERT_EQ(first_difference(tensor::detail::conv(image, kernel, isa), expected), "")
                        << kh << " x " << kw << " kernel on " << rows << " x " << cols << ", " << simd::name(isa);
            }
}

TEST(FastKernels, DegenerateShapesMatchTheDefinition) {
    const int negative[2] = {-1, -3};
    const Image odd(2, negative);
    for (Isa isa : simd::runnable_isas()) {
        for (const Stage& stage : stages) {
            if (stage.smallest > 1) continue;
            const Image fast = stage.fast(odd, isa), plain = stage.plain(odd);
            EXPECT_EQ(fast.dims()[0], plain.dims()[0]);
            EXPECT_EQ(fast.dims()[1], plain.dims()[1]);
            EXPECT_EQ(fast.length(), plain.length());
        }
        EXPECT_EQ(first_difference(tensor::detail::conv(Image(4, 4), Image(0, 2), isa),
                                   tensor::reference::conv(Image(4, 4), Image(0, 2))),
                  "");
    }
}

}  // namespace
