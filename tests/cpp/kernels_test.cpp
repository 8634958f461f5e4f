// Every fast kernel, on every instruction set this CPU runs, against its plain
// definition, bit for bit, over a sweep of shapes and awkward values.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <tuple>

#include "tensor/conv.hpp"
#include "test_images.hpp"
#include "stages/stages.hpp"

using simd::Isa;
using test_images::CapturedStdout;
using test_images::first_difference;
using test_images::random_image;
using vision::Image;

namespace {

// Pairs a stage's fast version, which takes the instruction set to run on, with its plain
// definition. The lambdas in the table bind the passes and thresholds, so that the tests can call
// all stages alike.
struct Stage {
    const char* name;
    int smallest;  // the least rows and columns the stage accepts
    std::function<Image(const Image&, Isa)> fast;
    std::function<Image(const Image&)> plain;
};

// The blur's least size grows by 4 with each pass, 5 for one and 9 for two. A new stage added here
// is picked up by the sweep, the large images and, if its least size is 1, the degenerate shapes.
const Stage stages[] = {
    {"gaussian_blur", 5, [](const Image& im, Isa isa) { return vision::detail::gaussian_blur(im, 1, isa); },
     [](const Image& im) { return vision::reference::gaussian_blur(im, 1); }},
    {"gaussian_blur x2", 9, [](const Image& im, Isa isa) { return vision::detail::gaussian_blur(im, 2, isa); },
     [](const Image& im) { return vision::reference::gaussian_blur(im, 2); }},
    {"sobel_operator", 3, [](const Image& im, Isa isa) { return vision::detail::sobel_operator(im, isa); },
     vision::reference::sobel_operator},
    {"non_max_suppression", 1, [](const Image& im, Isa isa) { return vision::detail::non_max_suppression(im, isa); },
     vision::reference::non_max_suppression},
    {"double_threshold", 1, [](const Image& im, Isa isa) { return vision::detail::double_threshold(im, 20, 90, isa); },
     [](const Image& im) { return vision::reference::double_threshold(im, 20, 90); }},
    {"hysterisis", 1, [](const Image& im, Isa isa) { return vision::detail::hysterisis(im, 20, 90, isa); },
     [](const Image& im) { return vision::reference::hysterisis(im, 20, 90); }},
    // Pixels at or above `high` are strong even below `low`.
    {"hysterisis, low above high", 1,
     [](const Image& im, Isa isa) { return vision::detail::hysterisis(im, 90, 20, isa); },
     [](const Image& im) { return vision::reference::hysterisis(im, 90, 20); }},
};

TEST(FastKernels, MatchTheirDefinitionsOnEveryInstructionSet) {
    // The blur's trace lines would flood the test log.
    const CapturedStdout quiet;
    // A fixed seed repeats the same images on each run, so a reported shape can be reproduced. The
    // generator runs on through the loops, which means that changing a loop changes the images
    // after it.
    std::mt19937 rng(12345);
    for (int rows : {1, 2, 3, 4, 5, 6, 7, 9, 10, 17, 33})
        for (int cols = 1; cols <= 70; ++cols)
            // Dense special values, none, and a few (so that some rows hold only finite values).
            for (int special : {41, 0, 401}) {
                const Image image = random_image(rows, cols, rng, special);
                for (const Stage& stage : stages) {
                    // Smaller images are outside what the stage accepts, so neither version is
                    // called.
                    if (rows < stage.smallest || cols < stage.smallest) continue;
                    // Computed once for each stage and image, since the definition does not depend
                    // on the instruction set.
                    const Image expected = stage.plain(image);
                    for (Isa isa : simd::runnable_isas()) {
                        // An empty string means no difference; otherwise the text itself appears
                        // in the failure message.
                        const std::string difference = first_difference(stage.fast(image, isa), expected);
                        ASSERT_EQ(difference, "") << stage.name << " on " << simd::name(isa) << ", " << rows << " x "
                                                  << cols << ", special values 5 in " << special;
                    }
                }
            }
}

TEST(FastKernels, LargeImages) {
    // The blur's trace lines would flood the test log.
    const CapturedStdout quiet;
    std::mt19937 rng(7);
    // The last is wider than the column blocks of the streaming convolution.
    for (auto [rows, cols, special] : {std::tuple{300, 517, 41}, {1024, 129, 41}, {300, 517, 5000}, {12, 4200, 20000}}) {
        // There is no check against `smallest` here, so each shape in the list must suit all
        // stages; the least extent is 12 and the largest requirement is 9.
        const Image image = random_image(rows, cols, rng, special);
        for (const Stage& stage : stages) {
            const Image expected = stage.plain(image);
            for (Isa isa : simd::runnable_isas())
                ASSERT_EQ(first_difference(stage.fast(image, isa), expected), "")
                    << stage.name << " on " << simd::name(isa) << ", " << rows << " x " << cols;
        }
    }
}

TEST(FastKernels, FlatImagesOfEveryGrayLevelHaveNoGradient) {
    const CapturedStdout quiet;
    for (int passes = 1; passes <= 3; ++passes)
        for (int level = 0; level < 256; ++level) {
            // The extents grow by 4 with each pass, in step with the blur's least size, which
            // leaves room for the gradient after three passes (19 x 82).
            Image flat(4 * passes + 7, 4 * passes + 70);
            flat.fill(static_cast<float>(level));
            // The blur comes from the definition for all instruction sets, so a difference below
            // can only come from the gradient.
            const Image blurred = vision::reference::gaussian_blur(flat, passes);
            const Image expected = vision::reference::sobel_operator(blurred);
            // Comparing bits demands +0 exactly; a float comparison would let -0 through.
            for (int i = 0; i < expected.length(); ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(expected.data()[i]), 0u) << level << ", " << passes << " passes";
            for (Isa isa : simd::runnable_isas())
                ASSERT_EQ(first_difference(vision::detail::sobel_operator(blurred, isa), expected), "")
                    << level << ", " << passes << " passes, " << simd::name(isa);
        }
}

// Kernel shapes include single rows, single columns and even extents. Image rows start at the
// kernel's own height, the smallest that fits, and the 41 widths give results from 1 to 41 columns
// wide.
TEST(FastKernels, ConvWithKernelsOfEveryShape) {
    std::mt19937 rng(99);
    for (auto [kh, kw] : {std::pair{1, 1}, {2, 3}, {3, 3}, {5, 5}, {4, 7}, {5, 1}, {1, 6}})
        for (int rows : {kh, kh + 1, kh + 8})
            for (int cols = kw; cols <= kw + 40; ++cols) {
                const Image image = random_image(rows, cols, rng, 41);
                // The kernel has no special values, so those in the image are what brings NaN or
                // infinity into the sums, if they hold any.
                const Image kernel = random_image(kh, kw, rng, 0);
                const Image expected = tensor::reference::conv(image, kernel);
                for (Isa isa : simd::runnable_isas())
                    ASSERT_EQ(first_difference(tensor::detail::conv(image, kernel, isa), expected), "")
                        << kh << " x " << kw << " kernel on " << rows << " x " << cols << ", " << simd::name(isa);
            }
}

TEST(FastKernels, DegenerateShapesMatchTheDefinition) {
    const int negative[2] = {-1, -3};
    // The tensor accepts these extents because their product, 3, is a valid element count. Loops
    // bounded by rows or columns then have nothing to visit although three elements exist.
    const Image odd(2, negative);
    for (Isa isa : simd::runnable_isas()) {
        for (const Stage& stage : stages) {
            if (stage.smallest > 1) continue;
            // Just the extents and length are compared here, not the element values.
            const Image fast = stage.fast(odd, isa), plain = stage.plain(odd);
            EXPECT_EQ(fast.dims()[0], plain.dims()[0]);
            EXPECT_EQ(fast.dims()[1], plain.dims()[1]);
            EXPECT_EQ(fast.length(), plain.length());
        }
        // A kernel without rows has no weights to apply, and both versions must still agree on the
        // result.
        EXPECT_EQ(first_difference(tensor::detail::conv(Image(4, 4), Image(0, 2), isa),
                                   tensor::reference::conv(Image(4, 4), Image(0, 2))),
                  "");
    }
}

}  // namespace
