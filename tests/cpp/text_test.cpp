/*
 * Pins the exact text to_text gives for float tensors: a header with the rank, then the elements
 * in storage order, each after a space and, when finite, with six decimals. A newline separates
 * rows and a blank line separates matrices. Each test compares the whole string, so a change in
 * spacing or precision fails here.
 */
#include "tensor/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

using tensor::Tensor;
using tensor::to_text;

namespace {

// Fills in storage order with first, first + 1 and so on, so a misplaced separator or a swapped
// axis shows in the text.
Tensor<float> counting(std::vector<int> dims, float first) {
    Tensor<float> t(static_cast<int>(dims.size()), dims.data());
    for (int i = 0; i < t.length(); ++i) t.data()[i] = first + static_cast<float>(i);
    return t;
}

TEST(ToText, Scalar) {
    Tensor<float> t;
    t.element() = 3.5f;
    EXPECT_EQ(to_text(t), "tensor(0D)<f>:\n 3.500000");
}

TEST(ToText, Rank1) {
    const int three = 3;
    Tensor<float> t(1, &three);
    t.element(0) = 1;
    t.element(1) = 2.5f;
    t.element(2) = -3;
    EXPECT_EQ(to_text(t), "tensor(1D)<f>:\n 1.000000 2.500000 -3.000000");
}

TEST(ToText, MatricesAndStacks) {
    EXPECT_EQ(to_text(counting({2, 3}, 0)),
              "tensor(2D)<f>:\n 0.000000 1.000000 2.000000\n 3.000000 4.000000 5.000000");
    EXPECT_EQ(to_text(counting({3, 1}, 1)), "tensor(2D)<f>:\n 1.000000\n 2.000000\n 3.000000");
    EXPECT_EQ(to_text(counting({2, 2, 2}, 1)),
              "tensor(3D)<f>:\n 1.000000 2.000000\n 3.000000 4.000000\n\n 5.000000 6.000000\n 7.000000 8.000000");
    // Two 1 x 2 matrices: the extra axis of extent 1 adds no second blank line.
    EXPECT_EQ(to_text(counting({2, 1, 1, 2}, 1)), "tensor(4D)<f>:\n 1.000000 2.000000\n\n 3.000000 4.000000");
}

TEST(ToText, EmptyIsHeaderOnly) { EXPECT_EQ(to_text(Tensor<float>(0, 3)), "tensor(2D)<f>:\n"); }

TEST(ToText, NullTensor) {
    Tensor<float> t;
    // The move leaves t without elements, unlike the 0D scalar it was.
    Tensor<float> taken(std::move(t));
    EXPECT_EQ(to_text(t), "tensor(null)");  // NOLINT(bugprone-use-after-move)
}

TEST(ToText, SpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const Tensor<float> t{{0.1f, -0.0f, -1e-9f, inf, -inf, std::numeric_limits<float>::quiet_NaN()}};
    EXPECT_EQ(to_text(t), "tensor(2D)<f>:\n 0.100000 -0.000000 -0.000000 inf -inf nan");
}

TEST(ToText, NegativeExtentsPrintTheirElements) {
    // (-1) * (-3) = 3 elements.
    const int dims[2] = {-1, -3};
    EXPECT_EQ(to_text(Tensor<float>(2, dims)), "tensor(2D)<f>:\n 0.000000 0.000000 0.000000");
}

}  // namespace
