// The view entries of the stages, which read memory that no tensor owns in place, against
// the tensor entries on a tensor holding the same elements: same bits, same errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "expect_error.hpp"
#include "test_images.hpp"
#include "stages/stages.hpp"

using simd::Isa;
using test_images::CapturedStdout;
using test_images::first_difference;
using test_images::random_image;
using vision::Image;
using vision::ImageView;

namespace {

// One stage in both forms behind a common signature, so that one loop can run them all. Pass
// counts and thresholds are fixed inside the lambdas and must agree between the two forms.
struct Entry {
    const char* name;
    int smallest;  // the least rows and columns the stage accepts
    std::function<Image(ImageView, Isa)> view;
    std::function<Image(const Image&, Isa)> tensor;
};

// A blur pass needs 5 rows and columns and leaves 4 fewer of each, so n passes need 4n + 1: 5 for
// one, 13 for three, 1 for none. A new entry needs its own least size, or the comparison loop
// would feed it images it refuses.
const Entry entries[] = {
    {"gaussian_blur", 5, [](ImageView im, Isa isa) { return vision::detail::gaussian_blur(im, 1, isa, false); },
     [](const Image& im, Isa isa) { return vision::detail::gaussian_blur(im, 1, isa); }},
    {"gaussian_blur x3", 13, [](ImageView im, Isa isa) { return vision::detail::gaussian_blur(im, 3, isa, false); },
     [](const Image& im, Isa isa) { return vision::detail::gaussian_blur(im, 3, isa); }},
    {"gaussian_blur x0", 1, [](ImageView im, Isa isa) { return vision::detail::gaussian_blur(im, 0, isa, false); },
     [](const Image& im, Isa isa) { return vision::detail::gaussian_blur(im, 0, isa); }},
    {"sobel_operator", 3, [](ImageView im, Isa isa) { return vision::detail::sobel_operator(im, isa); },
     [](const Image& im, Isa isa) { return vision::detail::sobel_operator(im, isa); }},
    {"non_max_suppression", 1, [](ImageView im, Isa isa) { return vision::detail::non_max_suppression(im, isa); },
     [](const Image& im, Isa isa) { return vision::detail::non_max_suppression(im, isa); }},
    {"double_threshold", 1, [](ImageView im, Isa isa) { return vision::detail::double_threshold(im, 20, 90, isa); },
     [](const Image& im, Isa isa) { return vision::detail::double_threshold(im, 20, 90, isa); }},
    {"hysterisis", 1, [](ImageView im, Isa isa) { return vision::detail::hysterisis(im, 20, 90, isa); },
     [](const Image& im, Isa isa) { return vision::detail::hysterisis(im, 20, 90, isa); }},
};

// The image's elements in a larger block with guard values before and after, so that a
// view entry that read outside its rows would change its result.
struct Embedded {
    // Owns the memory that view points into. Moving an Embedded keeps that storage in place, but a
    // copy's view would still point into the original's block.
    std::vector<float> block;
    ImageView view;
};

Embedded embed(const Image& image) {
    constexpr int guard = 37;
    Embedded out;
    // 1e30 lies far outside the -75 to 225 of ordinary random pixels, so a guard value that
    // entered a sum or a comparison would stand out. A 1 x 1 image gives a block of 1 + 2 * 37 =
    // 75 floats.
    out.block.assign(std::size_t(image.length()) + 2 * guard, 1e30f);
    std::copy_n(image.data(), image.length(), out.block.begin() + guard);
    // Taken once the block has its final size, since assign allocates and an earlier pointer would
    // dangle.
    out.view = {out.block.data() + guard, image.dims()[0], image.dims()[1]};
    return out;
}

TEST(ViewEntries, EqualTheTensorEntries) {
    // Swallows the trace lines of the tensor blurs, which have no argument here to turn them off.
    const CapturedStdout quiet;
    std::mt19937 rng(2024);
    for (int rows : {1, 2, 3, 5, 8, 13, 40})
        for (int cols : {1, 2, 3, 4, 5, 7, 16, 17, 33, 70})
            for (int special : {0, 41}) {
                const Image image = random_image(rows, cols, rng, special);
                const Embedded embedded = embed(image);
                for (const Entry& entry : entries) {
                    // Sizes below the minimum throw, which the refusal tests check instead.
                    if (rows < entry.smallest || cols < entry.smallest) continue;
                    for (Isa isa : simd::runnable_isas())
                        ASSERT_EQ(first_difference(entry.view(embedded.view, isa), entry.tensor(image, isa)), "")
                            << entry.name << " on " << simd::name(isa) << ", " << rows << " x " << cols;
                }
            }
}

TEST(ViewEntries, ReadTheMemoryAsItIsAtTheCall) {
    // A view borrows: changing the memory between calls changes the next result.
    std::vector<float> pixels(9, 0.0f);
    // The view is built once and kept for both calls; just the memory behind it changes. With
    // thresholds 1 and 2 the centre goes from 0, below both, to 2, which equals the upper one and
    // already counts as strong.
    const ImageView view{pixels.data(), 3, 3};
    EXPECT_EQ(vision::detail::double_threshold(view, 1, 2, simd::best_isa()).element(1, 1), vision::none);
    pixels[4] = 2.0f;
    EXPECT_EQ(vision::detail::double_threshold(view, 1, 2, simd::best_isa()).element(1, 1), vision::strong);
}

TEST(ViewEntries, RefuseImagesTooSmallAsTheConvolutionDoes) {
    // 36 floats serve each shape below: 4 x 9, 9 x 4, 6 x 6 and 2 x 18.
    const std::vector<float> pixels(4 * 9, 1.0f);
    for (Isa isa : simd::runnable_isas()) {
        EXPECT_RUNTIME_ERROR(vision::detail::gaussian_blur(ImageView{pixels.data(), 4, 9}, 1, isa, false),
                             "conv: kernel larger than image");
        EXPECT_RUNTIME_ERROR(vision::detail::gaussian_blur(ImageView{pixels.data(), 9, 4}, 1, isa, false),
                             "conv: kernel larger than image");
        // Large enough for the first pass, which leaves 2 x 2, so the error comes from the second.
        EXPECT_RUNTIME_ERROR(vision::detail::gaussian_blur(ImageView{pixels.data(), 6, 6}, 2, isa, false),
                             "conv: kernel larger than image");
        EXPECT_RUNTIME_ERROR(vision::detail::sobel_operator(ImageView{pixels.data(), 2, 18}, isa),
                             "conv: kernel larger than image");
    }
}

TEST(ViewEntries, RefuseViewsTooLargeForAResultBeforeReadingThem) {
    // The view claims far more than the one float behind it: an entry that read before
    // sizing its result would be caught by the address sanitizer.
    const float pixel = 1.0f;
    // 65536 * 65536 = 2^32 elements, beyond the int range. A product taken in 32 bits would wrap
    // to 0 and pass for an empty image.
    const ImageView huge{&pixel, 65536, 65536};
    for (const Entry& entry : entries)
        EXPECT_THROW(entry.view(huge, simd::best_isa()), std::bad_array_new_length) << entry.name;
}

TEST(ViewEntries, BlurWritesTraceLinesOnlyWhenAsked) {
    const std::vector<float> pixels(20 * 20, 3.0f);
    const ImageView view{pixels.data(), 20, 20};
    for (bool trace : {false, true}) {
        // Made anew in each round, so the text starts empty and std::cout has its buffer back
        // before the next capture.
        const CapturedStdout captured;
        vision::detail::gaussian_blur(view, 3, simd::best_isa(), trace);
        EXPECT_EQ(captured.text(), trace ? "gaussian_blur\ngaussian_blur\ngaussian_blur\n" : "");
    }
}

TEST(ViewEntries, TensorBlurStillTracesEachPassAndErrorsAfterTheLine) {
    // 9 is the least size for two passes: 9, then 5, then 1.
    Image image(9, 9);
    {
        // The inner block ends this capture before the next one begins, so the two counts stay
        // apart.
        const CapturedStdout captured;
        vision::gaussian_blur(image, 2);
        EXPECT_EQ(captured.text(), "gaussian_blur\ngaussian_blur\n");
    }
    const int five = 5;
    const Image line(1, &five);
    const CapturedStdout captured;
    EXPECT_RUNTIME_ERROR(vision::gaussian_blur(line, 1), "conv: must have rank 2");
    EXPECT_RUNTIME_ERROR(vision::gaussian_blur(image, 3), "conv: kernel larger than image");
    // One line comes from the rank 1 image and three from the 9 x 9 one, whose third pass meets a
    // 1 x 1 image. Each failing pass writes its line before it throws.
    EXPECT_EQ(captured.text(), "gaussian_blur\ngaussian_blur\ngaussian_blur\ngaussian_blur\n");
}

}  // namespace
