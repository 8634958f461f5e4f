/*
 * Checks the two conversions between OpenCV matrices and float tensors. `mat2tensor` takes 8-bit
 * single-channel images and keeps rows as the first extent, while `tensor2mat` takes rank 2 and
 * writes 8-bit pixels. Both refuse other input with a fixed message. A final round trip joins the
 * two and expects each pixel back unchanged.
 */
#include "imageio/image_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "expect_error.hpp"

using tensor::Tensor;
using imageio::mat2tensor;
using imageio::tensor2mat;

namespace {

TEST(Mat2Tensor, KeepsOrientationAndValues) {
    cv::Mat image(480, 640, CV_8UC1, cv::Scalar(0));
    // The marks lie at the ends of the last column, so swapped or mirrored axes would move them.
    image.at<std::uint8_t>(479, 639) = 200;
    image.at<std::uint8_t>(0, 639) = 17;
    const Tensor<float> t = mat2tensor(image);
    ASSERT_EQ(t.rank(), 2);
    EXPECT_EQ(t.dims()[0], 480);
    EXPECT_EQ(t.dims()[1], 640);
    EXPECT_EQ(t.element(479, 639), 200.0f);
    EXPECT_EQ(t.element(0, 639), 17.0f);
}

TEST(Mat2Tensor, ReadsOnlyTheRegionOfALargerMatrix) {
    cv::Mat whole(6, 7, CV_8UC1);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 7; ++j) whole.at<std::uint8_t>(i, j) = static_cast<std::uint8_t>(10 * i + j);
    // Rows of the region are still 7 bytes apart in memory though only 3 wide, so reading it as
    // one continuous block would fail. Its first element is 10 * 1 + 2 = 12.
    const Tensor<float> t = mat2tensor(whole(cv::Rect(2, 1, 3, 4)));  // x, y, width, height
    ASSERT_EQ(t.dims()[0], 4);
    ASSERT_EQ(t.dims()[1], 3);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(t.element(i, j), static_cast<float>(10 * (i + 1) + j + 2));
}

TEST(Mat2Tensor, Refusals) {
    EXPECT_RUNTIME_ERROR(mat2tensor(cv::Mat()), "mat2tensor: empty Mat");
    // The type is unsupported as well, so this also fixes that emptiness is reported first.
    EXPECT_RUNTIME_ERROR(mat2tensor(cv::Mat(0, 5, CV_32FC1)), "mat2tensor: empty Mat");
    for (int type : {CV_8UC3, CV_16UC1, CV_32FC1})
        EXPECT_RUNTIME_ERROR(mat2tensor(cv::Mat(2, 2, type, cv::Scalar::all(0))), "mat2tensor: unsupported image format");
}

TEST(Tensor2Mat, TruncatesAndWrapsLikeInt32) {
    const float inf = std::numeric_limits<float>::infinity();
    const Tensor<float> t{{12.7f, 255.99f, -0.5f, 256.0f, 300.0f, -1.0f, 1000.0f, -200.0f, 254.99998f},
                          {std::nanf(""), inf, -inf, 2147483648.0f, -2147483648.0f, 3e38f, 2147483520.0f, 0.0f, 1.0f}};
    // Values lose their fraction toward zero and keep the low 8 bits: 300 gives 300 - 256 = 44,
    // and -200 gives 56. NaN, infinities and values beyond int32 give 0, while 2147483520 is
    // 0x7FFFFF80 and gives 128.
    const cv::Mat image = tensor2mat(t);
    ASSERT_EQ(image.rows, 2);
    ASSERT_EQ(image.cols, 9);
    ASSERT_EQ(image.type(), CV_8UC1);
    const int expected[2][9] = {{12, 255, 0, 0, 44, 255, 232, 56, 254}, {0, 0, 0, 0, 0, 0, 128, 0, 1}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 9; ++j) EXPECT_EQ(image.at<std::uint8_t>(i, j), expected[i][j]) << "at " << i << ", " << j;
}

TEST(Tensor2Mat, RefusesOtherRanks) {
    const int five = 5, cube[3] = {2, 2, 2};
    EXPECT_RUNTIME_ERROR(tensor2mat(Tensor<float>()), "tensor2mat: unsupported image format");
    EXPECT_RUNTIME_ERROR(tensor2mat(Tensor<float>(1, &five)), "tensor2mat: unsupported image format");
    EXPECT_RUNTIME_ERROR(tensor2mat(Tensor<float>(3, cube)), "tensor2mat: unsupported image format");
}

TEST(Tensor2Mat, RoundTripsAnImage) {
    cv::Mat image(5, 9, CV_8UC1);
    // The upper bound of `randu` is exclusive, so pixels span 0 to 255.
    cv::randu(image, 0, 256);
    const cv::Mat back = tensor2mat(mat2tensor(image));
    EXPECT_EQ(back.size(), image.size());
    EXPECT_EQ(cv::countNonZero(back != image), 0);
}

}  // namespace
