// The bridge between OpenCV images and tensors: the only code that sees OpenCV types.
//
// Images are 8-bit single-channel matrices (CV_8UC1) on one side and rank-2 tensors of
// gray levels 0..255 (dims [rows, cols], never normalised) on the other. Failures are
// std::runtime_error with the messages below; OpenCV's own errors pass through.
#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

#include "tensor/tensor.hpp"

namespace imageio {

// Each pixel byte as a float. Reads rows through the matrix's step, so regions of larger
// matrices work. Throws "mat2tensor: empty Mat", then "mat2tensor: unsupported image format".
tensor::Tensor<float> mat2tensor(const cv::Mat& image);

// Each element truncated toward zero to a 32-bit integer, of which the low 8 bits are
// stored (300 -> 44, -1 -> 255); NaN, infinities and magnitudes of 2^31 or more give 0.
// Throws "tensor2mat: unsupported image format" unless the rank is 2.
cv::Mat tensor2mat(const tensor::Tensor<float>& t);

// The image file at `path` (any format OpenCV decodes) as one 8-bit gray channel.
// Throws "read_gray: No image data" when nothing could be decoded.
tensor::Tensor<float> read_gray(const std::string& path);

// Shows the tensor in the window called `title` (opened if needed, never closed) and
// processes window events for delay_ms milliseconds, or until a key is pressed when
// delay_ms is 0 or less. Throws "imshow: ..." when the GUI toolkit under OpenCV could not
// open a window (require_window_platform), before any window call: the toolkit would
// otherwise end the process. The tensor is converted before the window opens, so a
// tensor that tensor2mat refuses leaves no window behind.
void show_tensor(tensor::Tensor<float> t, std::string title, int delay_ms);

}  // namespace imageio
