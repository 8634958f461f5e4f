#include <algorithm>
#include <iostream>

#include "tensor/conv.hpp"
#include "stages/stages.hpp"
#include "stages/image_shape.hpp"

namespace vision {

namespace {

// Dividing each weight (not multiplying by 1/159) gives the float nearest each quotient.
Image blur_kernel() {
    const Image weights{
        {2, 4, 5, 4, 2}, {4, 9, 12, 9, 4}, {5, 12, 15, 12, 5}, {4, 9, 12, 9, 4}, {2, 4, 5, 4, 2},
    };
    return weights.div(159.0f);
}

void trace_pass() { std::cout << "gaussian_blur\n" << std::flush; }

Image copy_of(ImageView image) {
    Image copy = Image::uninitialized(image.rows, image.cols);
    std::copy_n(image.data, copy.length(), copy.data());
    return copy;
}

}  // namespace

Image gaussian_blur(const Image& image, int times) { return detail::gaussian_blur(image, times, simd::best_isa()); }

namespace detail {

// As the definition, but the first pass reads the input where it lies instead of a copy of it.
Image gaussian_blur(ImageView image, int times, simd::Isa isa, bool trace) {
    if (times < 1) return copy_of(image);
    const Image kernel = blur_kernel();
    if (trace) trace_pass();
    Image result = tensor::detail::conv(image.data, image.rows, image.cols, kernel, isa);
    for (int pass = 1; pass < times; ++pass) {
        if (trace) trace_pass();
        result = tensor::detail::conv(result, kernel, isa);
    }
    return result;
}

Image gaussian_blur(const Image& image, int times, simd::Isa isa) {
    if (times < 1) return image;
    if (image.rank() != 2) {
        // The first pass refuses it, after its trace line.
        trace_pass();
        tensor::detail::require_rank_2(image);
    }
    return gaussian_blur(view_of(image), times, isa, true);
}

}  // namespace detail

namespace reference {

Image gaussian_blur(const Image& image, int times) {
    const Image kernel = blur_kernel();
    Image result(image);
    for (int pass = 0; pass < times; ++pass) {
        trace_pass();
        result = tensor::reference::conv(result, kernel);
    }
    return result;
}

}  // namespace reference

}  // namespace vision
