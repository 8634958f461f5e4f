/*
 * Checks `conv` on small images whose results can be worked out by hand. The result has rows and
 * columns only where the kernel fits wholly inside the image, so a 2 x 2 kernel on 3 x 4 gives 2 x
 * 3. The tests then pin down signed zero, the order of single-precision additions and the two
 * refusals. The values are compared exactly, without a tolerance.
 */
#include "tensor/conv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "expect_error.hpp"

using tensor::conv;
using tensor::Tensor;

namespace {

Tensor<float> counting(int rows, int cols) {
    auto t = Tensor<float>(rows, cols);
    for (int i = 0; i < t.length(); ++i) t.data()[i] = static_cast<float>(i);
    return t;
}

TEST(Conv, CorrelatesWithoutFlipping) {
    // The image holds 0 to 11 row by row, so the first sum is 0 * 1 + 5 * 1 = 5.
    const Tensor<float> result = conv(counting(3, 4), Tensor<float>{{1, 0}, {0, 1}});
    ASSERT_EQ(result.dims()[0], 2);
    ASSERT_EQ(result.dims()[1], 3);
    const float expected[] = {5, 7, 9, 13, 15, 17};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(result.data()[i], expected[i]) << "at " << i;
}

TEST(Conv, KernelOfImageSizeGivesOneSum) {
    const Tensor<float> image{{1, 2}, {3, 4}};
    // Here the kernel's orientation shows: 1 * 1 + 2 * 10 + 3 * 100 + 4 * 1000 = 4321, while a
    // flipped kernel would give 1234.
    const Tensor<float> result = conv(image, Tensor<float>{{1, 10}, {100, 1000}});
    ASSERT_EQ(result.length(), 1);
    EXPECT_EQ(result.element(0, 0), 4321.0f);
}

TEST(Conv, OneByOneKernelScalesAndClearsNegativeZero) {
    const Tensor<float> image{{-0.0f, 1.5f}, {2, -3}};
    const Tensor<float> result = conv(image, Tensor<float>{{-2}});
    EXPECT_EQ(result.dims()[0], 2);
    EXPECT_EQ(result.element(0, 1), -3.0f);
    EXPECT_EQ(result.element(1, 1), 6.0f);
    // 0 * -2 is -0, but the sum starts at +0 and +0 + -0 is +0.
    EXPECT_FALSE(std::signbit(result.element(0, 0)));
}

TEST(Conv, AddsInKernelOrderInSinglePrecision) {
    // 1e8 + 1 - 1e8 is 0 in float when added in this order, 1 in any exact order.
    const Tensor<float> image{{1e8f, 1, -1e8f}};
    // Floats near 1e8 are 8 apart, so the 1 is lost in the first addition.
    const Tensor<float> result = conv(image, Tensor<float>{{1, 1, 1}});
    EXPECT_EQ(result.element(0, 0), 0.0f);
}

TEST(Conv, Errors) {
    const int five = 5;
    const Tensor<float> line(1, &five), square(3, 3);
    EXPECT_RUNTIME_ERROR(conv(line, square), "conv: must have rank 2");
    EXPECT_RUNTIME_ERROR(conv(square, line), "conv: must have rank 2");
    // The kernel is also too large here, yet the rank message must win.
    EXPECT_RUNTIME_ERROR(conv(line, Tensor<float>(9, 9)), "conv: must have rank 2");
    EXPECT_RUNTIME_ERROR(conv(square, Tensor<float>(4, 3)), "conv: kernel larger than image");
    EXPECT_RUNTIME_ERROR(conv(square, Tensor<float>(3, 4)), "conv: kernel larger than image");
}

}  // namespace
