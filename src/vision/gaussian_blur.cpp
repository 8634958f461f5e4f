#include <iostream>

#include "tensor/conv.hpp"
#include "vision/edges.hpp"

namespace vision {

Image gaussian_blur(const Image& image, int times) {
    const Image weights{
        {2, 4, 5, 4, 2}, {4, 9, 12, 9, 4}, {5, 12, 15, 12, 5}, {4, 9, 12, 9, 4}, {2, 4, 5, 4, 2},
    };
    // Dividing each weight (not multiplying by 1/159) gives the float nearest each quotient.
    const Image kernel = weights.div(159.0f);
    Image result(image);
    for (int pass = 0; pass < times; ++pass) {
        std::cout << "gaussian_blur\n" << std::flush;
        result = tensor::conv(result, kernel);
    }
    return result;
}

}  // namespace vision
