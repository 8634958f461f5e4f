// The fused detector's blur rows against the plain 25-term sum, bit for bit, on every
// instruction set this CPU runs: the rows are made a block at a time, so every width
// around a block's, with awkward values, and inputs that end where the row's window does.
// And the rows of a mask eroded by a square, against the erosion pixel by pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "canny/canny_levels.hpp"
#include "canny/canny_rows.hpp"
#include "test_images.hpp"

using vision::Image;

namespace {

// As test_images::first_difference, but any NaN matches any other: which NaN a sum of two
// comes out as depends on the order of the addition's operands, and the compiler may swap
// them (the detector treats every NaN alike).
std::string first_difference(const Image& actual, const Image& expected) {
    Image a(1, actual.dims()[1]), e(1, expected.dims()[1]);
    for (int j = 0; j < actual.dims()[1]; ++j) {
        const bool both_nan = std::isnan(actual.data()[j]) && std::isnan(expected.data()[j]);
        a.data()[j] = both_nan ? 0.0f : actual.data()[j];
        e.data()[j] = both_nan ? 0.0f : expected.data()[j];
    }
    return test_images::first_difference(a, e);
}

// The definition: from +0, kernel row-major order, each product rounded on its own.
Image plain_blur_row(const Image& in, int cols, const vision::detail::BlurWeights& k) {
    Image out = Image::uninitialized(1, cols);
    for (int j = 0; j < cols; ++j) {
        float sum = 0.0f;
        for (int m = 0; m < 5; ++m)
            for (int n = 0; n < 5; ++n) sum += in.element(m, j + n) * k.w[m][n];
        out.data()[j] = sum;
    }
    return out;
}

// Row j of the output reads columns j to j + 4 of the five input rows, and no more: each
// input row is copied to a buffer of exactly its width, so a read past it is an error
// under AddressSanitizer.
Image fast_blur_row(const Image& in, int cols, const vision::detail::BlurWeights& k, simd::Isa isa) {
    std::vector<std::vector<float>> rows(5);
    const float* starts[5];
    for (int m = 0; m < 5; ++m) {
        rows[std::size_t(m)].assign(in.data() + std::ptrdiff_t(m) * (cols + 4), in.data() + std::ptrdiff_t(m + 1) * (cols + 4));
        starts[m] = rows[std::size_t(m)].data();
    }
    std::vector<float> out(static_cast<std::size_t>(cols));
    simd::run_lanes(isa, [&](auto lanes) KESTRIX_KERNEL { vision::detail::blur_row<lanes>(starts, out.data(), cols, k); });
    Image result = Image::uninitialized(1, cols);
    std::copy(out.begin(), out.end(), result.data());
    return result;
}

TEST(CannyRows, BlurRowsMatchTheSumOnEveryWidthAndInstructionSet) {
    const vision::detail::BlurWeights k = vision::detail::blur_weights();
    std::mt19937 rng(5);
    std::vector<int> widths;
    for (int cols = 1; cols <= 90; ++cols) widths.push_back(cols);
    for (int cols = 250; cols <= 270; ++cols) widths.push_back(cols);
    for (int cols : widths)
        for (int special : {0, 60}) {
            const Image in = test_images::random_image(5, cols + 4, rng, special);
            const Image expected = plain_blur_row(in, cols, k);
            for (simd::Isa isa : simd::runnable_isas())
                EXPECT_EQ(first_difference(fast_blur_row(in, cols, k, isa), expected), "")
                    << cols << " columns, " << simd::name(isa);
        }
}

// Every term -0: the sums start from +0, so each comes out +0.
TEST(CannyRows, BlurOfNegativeZerosIsPositiveZero) {
    const vision::detail::BlurWeights k = vision::detail::blur_weights();
    for (int cols : {3, 20, 47}) {
        Image in = Image::uninitialized(5, cols + 4);
        std::fill(in.data(), in.data() + in.length(), -0.0f);
        for (simd::Isa isa : simd::runnable_isas())
            EXPECT_EQ(first_difference(fast_blur_row(in, cols, k, isa), Image(1, cols)), "")
                << cols << " columns, " << simd::name(isa);
    }
}

// Whether the mask holds on the (2r + 1)² square around (k, x), its part inside the image;
// a square wholly beyond the image's columns holds nothing.
bool holds_around(const std::vector<std::uint8_t>& mask, int rows, int cols, int k, int x, int r) {
    if (x + r < 0 || x - r >= cols) return false;
    for (int i = std::max(k - r, 0); i <= std::min(k + r, rows - 1); ++i)
        for (int c = std::max(x - r, 0); c <= std::min(x + r, cols - 1); ++c)
            if (mask[std::size_t(i * cols + c)] == 0) return false;
    return true;
}

// Every row of small random masks, radii 0 to 3, and column ranges that reach beyond the
// image on either side, as the detector asks for them.
TEST(CannyRows, ErodedMaskRowsMatchTheSquareAroundEachPixel) {
    std::mt19937 rng(11);
    for (int rows = 1; rows <= 6; ++rows)
        for (int cols = 1; cols <= 40; cols += 3) {
            std::vector<std::uint8_t> mask(std::size_t(rows * cols));
            // Mostly inside, so that eroded pixels remain.
            for (std::uint8_t& m : mask) m = static_cast<std::uint8_t>(rng() % 8 != 0 ? 1 + rng() % 255 : 0);
            for (int r = 0; r <= 3; ++r)
                for (int k = 0; k < rows; ++k)
                    for (int from : {-1, 0, 1})
                        for (int to : {cols - 1, cols, cols + 1}) {
                            if (to <= from) continue;
                            std::vector<std::uint8_t> out(std::size_t(to - from), 7);
                            vision::detail::erode_row(mask.data(), rows, cols, k, r, from, to, out.data());
                            for (int x = from; x < to; ++x)
                                EXPECT_EQ(out[std::size_t(x - from)], holds_around(mask, rows, cols, k, x, r) ? 1 : 0)
                                    << rows << " x " << cols << ", r " << r << ", row " << k << ", column " << x;
                        }
        }
}

// Rows started again at another row, above or below where they had got to, are those of
// rows made afresh from it, for each kind of level: blur passes, the Gaussian, wider
// apertures, the borders, colour and the mask's smoothing.
TEST(CannyRows, RowsStartedAgainAreThoseMadeAfresh) {
    using vision::detail::ClassicPlan;
    using vision::detail::ClassicRows;
    const int rows = 41, cols = 37;
    std::mt19937 rng(11);
    std::vector<float> data(std::size_t(rows * cols * 3));
    std::uniform_real_distribution<float> value(0.0f, 255.0f);
    for (float& v : data) v = std::round(value(rng));
    std::vector<std::uint8_t> mask(std::size_t(rows * cols));
    for (std::size_t n = 0; n < mask.size(); ++n) mask[n] = (n % 7) != 3;
    struct Case {
        const char* name;
        vision::CannyOptions options;
        int channels;
        bool masked;
    };
    const vision::CannyMode classic = vision::CannyMode::classic;
    const Case cases[] = {
        {"blur 1", {20, 50, 1, classic}, 1, false},
        {"blur 2, mirror", {20, 50, 2, classic, -1, vision::CannyBorder::mirror}, 1, false},
        {"sigma 1.5, reflect, aperture 7", {20, 50, 1, classic, 1.5, vision::CannyBorder::reflect,
                                            vision::CannyNorm::l2, 7}, 1, false},
        {"blur 0, constant, colour", {20, 50, 0, classic, -1, vision::CannyBorder::constant}, 3, false},
        {"mask, aperture 5", {20, 50, 1, classic, -1, vision::CannyBorder::nearest, vision::CannyNorm::l1, 5}, 1, true},
    };
    for (const Case& c : cases) {
        const ClassicPlan plan(c.options);
        const vision::CannyImage<float> image{data.data(), rows, cols, c.channels, c.masked ? mask.data() : nullptr};
        for (simd::Isa isa : simd::runnable_isas()) {
            ClassicRows<float> again(image, plan, 3, 30, 9, isa);
            again.advance_to(25);
            for (int row : {2, 0, 17, 40, 31}) {
                again.restart(row);
                again.advance_to(std::min(row + 2, rows - 1));
                ClassicRows<float> fresh(image, plan, 3, 30, row, isa);
                fresh.advance_to(std::min(row + 2, rows - 1));
                for (int k = row; k <= std::min(row + 2, rows - 1); ++k)
                    for (int g = 0; g < 27; ++g) {
                        const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
                        ASSERT_EQ(bits(again.m(k)[g]), bits(fresh.m(k)[g]))
                            << c.name << ", " << simd::name(isa) << ", from row " << row << ": m at " << k << ", " << g;
                        ASSERT_EQ(bits(again.gx(k)[g]), bits(fresh.gx(k)[g])) << c.name << ": gx at " << k << ", " << g;
                        ASSERT_EQ(bits(again.gy(k)[g]), bits(fresh.gy(k)[g])) << c.name << ": gy at " << k << ", " << g;
                    }
            }
        }
    }
}

}  // namespace
