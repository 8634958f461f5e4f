/*
 * Checks the tensor from construction through copying, moving, indexing and elementwise
 * arithmetic. A tensor has a rank, its own copy of the extents and one row-major array of
 * elements. Three special states recur: a scalar has rank 0, null extents and one element; an
 * empty tensor has a zero extent but a non-null array; a moved-from tensor has rank -1 and null
 * pointers. Tests that read a tensor after moving from it do so on purpose, since that state is
 * part of what is fixed here.
 */
#include "tensor/tensor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "expect_error.hpp"

using tensor::Tensor;

namespace {

TEST(TensorConstruction, DefaultIsScalarZero) {
    const Tensor<float> t;
    EXPECT_EQ(t.rank(), 0);
    EXPECT_EQ(t.dims(), nullptr);
    // The product of no extents is 1, so a scalar still owns one element.
    EXPECT_EQ(t.length(), 1);
    EXPECT_EQ(t.element(), 0.0f);
}

TEST(TensorConstruction, RankZeroIgnoresDims) {
    const Tensor<float> t(0, nullptr);
    EXPECT_EQ(t.rank(), 0);
    EXPECT_EQ(t.dims(), nullptr);
    EXPECT_EQ(t.length(), 1);
}

TEST(TensorConstruction, RankAndDimsCopiesExtentsAndClears) {
    int dims[3] = {2, 3, 4};
    const Tensor<float> t(3, dims);
    dims[0] = 99;  // the tensor keeps its own copy
    EXPECT_EQ(t.rank(), 3);
    EXPECT_EQ(t.dims()[0], 2);
    EXPECT_EQ(t.length(), 24);
    for (int i = 0; i < t.length(); ++i) EXPECT_EQ(t.data()[i], 0.0f);
}

TEST(TensorConstruction, InvalidRankOrDims) {
    const int dims[1] = {1};
    EXPECT_RUNTIME_ERROR(Tensor<float>(-1, dims), "Error: Null tensor, rank is invalid!");
    // Both arguments are invalid, and the message shows that the rank is checked before the
    // extents.
    EXPECT_RUNTIME_ERROR(Tensor<float>(-1, static_cast<const int*>(nullptr)), "Error: Null tensor, rank is invalid!");
    EXPECT_RUNTIME_ERROR(Tensor<float>(3, static_cast<const int*>(nullptr)), "Error: Null tensor, dims is invalid!");
}

TEST(TensorConstruction, ZeroExtentGivesEmptyArray) {
    const int dims[2] = {0, 3};
    const Tensor<float> t(2, dims);
    EXPECT_EQ(t.length(), 0);
    // A non-null pointer tells an empty tensor from a moved-from one.
    EXPECT_NE(t.data(), nullptr);
}

TEST(TensorConstruction, NegativeExtentsWhoseProductFitsAreKept) {
    const int dims[2] = {-1, -3};
    const Tensor<float> t(2, dims);
    EXPECT_EQ(t.dims()[0], -1);
    EXPECT_EQ(t.dims()[1], -3);
    // -1 * -3 = 3: it is the total that must be valid, not each extent.
    EXPECT_EQ(t.length(), 3);
}

// Counts outside 0 .. 2^31-1, whether negative or too large, are refused outright
// instead of wrapping to an element array smaller than the extents describe.
TEST(TensorConstruction, CountOutsideInt32IsRefused) {
    const int cases[][3] = {
        {-1, 3, 1},           // negative
        {65536, 65536, 1},    // 2^32 wraps to 0 in 32 bits
        {46341, 46341, 1},    // just above 2^31 - 1
        {-65536, 32768, 1},   // exactly -2^31
        {65536, 65536, -1},   // -2^32
        {1 << 30, 2, 1},      // 2^31
    };
    for (const auto& dims : cases) EXPECT_THROW(Tensor<float>(3, dims), std::bad_array_new_length);
    // The constructor from rows and columns must refuse the same counts as the one from rank and
    // extents.
    EXPECT_THROW(Tensor<float>(65536, 65536), std::bad_array_new_length);
    EXPECT_THROW(Tensor<float>(-1, 3), std::bad_array_new_length);
}

TEST(TensorConstruction, LargeExtentsWithAZeroAreEmpty) {
    // The first two extents alone already multiply to 2^32, so a check that refused partial
    // products would wrongly throw before it saw the zero.
    const int dims[3] = {65536, 65536, 0};
    EXPECT_EQ(Tensor<float>(3, dims).length(), 0);
}

TEST(TensorConstruction, RowsAndColsAreRank2AndCleared) {
    const Tensor<float> t(2, 3);
    EXPECT_EQ(t.rank(), 2);
    EXPECT_EQ(t.dims()[0], 2);
    EXPECT_EQ(t.dims()[1], 3);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t.data()[i], 0.0f);
}

TEST(TensorConstruction, FromRowsFillsRowAfterRow) {
    const Tensor<float> t{{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(t.rank(), 2);
    EXPECT_EQ(t.dims()[0], 2);
    EXPECT_EQ(t.dims()[1], 3);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t.data()[i], static_cast<float>(i + 1));
}

TEST(TensorCopy, DeepCopiesArrays) {
    Tensor<float> source{{1, 2}, {3, 4}};
    const Tensor<float> copy(source);
    // Written after the copy was made; had the two shared an array, the copy would show 9 instead
    // of 1.
    source.element(0, 0) = 9;
    EXPECT_NE(copy.data(), source.data());
    EXPECT_NE(copy.dims(), source.dims());
    EXPECT_EQ(copy.element(0, 0), 1.0f);
    EXPECT_EQ(copy.element(1, 1), 4.0f);
}

TEST(TensorCopy, ScalarStaysScalar) {
    Tensor<float> source;
    source.element() = 3.5f;
    const Tensor<float> copy(source);
    EXPECT_EQ(copy.rank(), 0);
    EXPECT_EQ(copy.dims(), nullptr);
    EXPECT_EQ(copy.element(), 3.5f);
}

TEST(TensorCopy, EmptyCopiesShapeOnly) {
    const int dims[2] = {0, 3};
    const Tensor<float> copy(Tensor<float>(2, dims));
    EXPECT_EQ(copy.rank(), 2);
    EXPECT_EQ(copy.dims()[1], 3);
    EXPECT_EQ(copy.length(), 0);
}

TEST(TensorCopy, NullStaysNull) {
    Tensor<float> source;
    Tensor<float> moved(std::move(source));
    const Tensor<float> copy(source);  // NOLINT(bugprone-use-after-move): deliberate
    // Copying a moved-from tensor gives another null tensor and must not read through the null
    // pointers.
    EXPECT_EQ(copy.rank(), -1);
    EXPECT_EQ(copy.dims(), nullptr);
    EXPECT_EQ(copy.data(), nullptr);
}

TEST(TensorMove, ConstructionLeavesNullSource) {
    Tensor<float> source{{1, 2}};
    const float* data = source.data();
    const Tensor<float> target(std::move(source));
    // The same address shows that the array changed owner without its elements being copied.
    EXPECT_EQ(target.data(), data);
    EXPECT_EQ(source.rank(), -1);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.dims(), nullptr);
    EXPECT_EQ(source.data(), nullptr);
    // The length is 1 although there is no array, so a loop up to `length()` would read through a
    // null pointer on a moved-from tensor. Check the rank or `data()` first.
    EXPECT_EQ(source.length(), 1);
}

TEST(TensorMove, AssignmentReplacesAllFields) {
    // Target and source differ in extents and length, 1 x 3 against 2 x 1, so a field left over
    // from the old target would show.
    Tensor<float> target{{1, 2, 3}};
    Tensor<float> source{{7}, {8}};
    target = std::move(source);
    EXPECT_EQ(target.dims()[0], 2);
    EXPECT_EQ(target.dims()[1], 1);
    EXPECT_EQ(target.element(1, 0), 8.0f);
    EXPECT_EQ(source.rank(), -1);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.data(), nullptr);
}

TEST(TensorElement, RowMajorOffsets) {
    Tensor<float> t(3, 4);
    for (int i = 0; i < 12; ++i) t.data()[i] = static_cast<float>(i);
    // Offset 1 * 4 + 2 = 6, and each element holds its own offset.
    EXPECT_EQ(t.element(1, 2), 6.0f);
    EXPECT_EQ(t.element(2, 3), 11.0f);
    const int dims[3] = {2, 3, 4};
    Tensor<float> cube(3, dims);
    cube.element(1, 2, 3) = 5;
    // The offset is (1 * 3 + 2) * 4 + 3 = 23, the last of the 24 elements.
    EXPECT_EQ(cube.data()[23], 5.0f);
    const int five = 5;
    Tensor<float> line(1, &five);
    line.element(4) = 1;
    EXPECT_EQ(line.data()[4], 1.0f);
}

TEST(TensorElement, WrongNumberOfIndexes) {
    Tensor<float> matrix(3, 4);
    const int five = 5;
    Tensor<float> line(1, &five);
    // The move leaves `line` as the null tensor of rank -1, while `null_tensor` now holds the rank
    // 1 array. The last two checks therefore cover two indexes on rank 1 and no index on rank -1.
    Tensor<float> null_tensor(std::move(line));
    EXPECT_RUNTIME_ERROR(matrix.element(0), "Error: incorrect number of indexes");
    EXPECT_RUNTIME_ERROR(matrix.element(0, 0, 0), "Error: incorrect number of indexes");
    EXPECT_RUNTIME_ERROR(null_tensor.element(0, 0), "Error: incorrect number of indexes");
    EXPECT_RUNTIME_ERROR(line.element(), "Error: incorrect number of indexes");
}

TEST(TensorElementwise, MulAndDivRoundEachElement) {
    const Tensor<float> weights{{2, 4, 5, 4, 2}, {4, 9, 12, 9, 4}, {5, 12, 15, 12, 5}};
    const Tensor<float> divided = weights.div(159.0f);
    const Tensor<float> scaled = weights.mul(0.1f);
    ASSERT_EQ(divided.dims()[0], 3);
    ASSERT_EQ(divided.dims()[1], 5);
    for (int i = 0; i < weights.length(); ++i) {
        // Exact comparison requires one rounded division for each element; multiplying by a
        // rounded 1 / 159 could differ in the last bit.
        EXPECT_EQ(divided.data()[i], weights.data()[i] / 159.0f);
        EXPECT_EQ(scaled.data()[i], weights.data()[i] * 0.1f);
    }
    EXPECT_EQ(weights.element(0, 0), 2.0f);  // the source is left alone
}

TEST(TensorElementwise, ScalarAndDivisionByZero) {
    Tensor<float> s;
    s.element() = 3;
    EXPECT_EQ(s.mul(2).element(), 6.0f);
    EXPECT_EQ(s.mul(2).rank(), 0);
    // Division by zero follows IEEE floating point and does not throw: 3 / 0 is infinite and 0 / 0
    // is NaN.
    EXPECT_TRUE(std::isinf(s.div(0).element()));
    s.element() = 0;
    EXPECT_TRUE(std::isnan(s.div(0).element()));
}

TEST(TensorElementwise, Fill) {
    Tensor<float> t{{1, 2}, {3, 4}};
    t.fill(7);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.data()[i], 7.0f);
    Tensor<float> s;
    s.fill(2);
    EXPECT_EQ(s.element(), 2.0f);
}

TEST(TensorElementwise, MaxIgnoresNaNAndStartsAtIntMin) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ((Tensor<float>{{1, nan, 3, -5}}.max()), 3.0f);
    // With nothing but NaN the starting value -2^31 comes back, as it does below for an empty
    // tensor and for -3e9, which is smaller than the start. A result of -2147483648 therefore need
    // not be an element.
    EXPECT_EQ((Tensor<float>{{nan, nan}}.max()), -2147483648.0f);
    EXPECT_EQ((Tensor<float>{{-3e9f}}.max()), -2147483648.0f);
    EXPECT_EQ(Tensor<float>(0, 4).max(), -2147483648.0f);
}

}  // namespace
