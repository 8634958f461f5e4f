#include "tensor/text.hpp"

#include <cstdio>

namespace tensor {

std::string to_text(const Tensor<float>& t) {
    if (t.rank() < 0 && t.dims() == nullptr && t.data() == nullptr) return "tensor(null)";

    std::string text = "tensor(" + std::to_string(t.rank()) + "D)<f>:\n";
    const int n = t.length();
    if (n <= 0) return text;

    // The count is bounded by INT32_MAX, so these products of extents cannot overflow.
    const int row = t.rank() > 0 ? t.dims()[t.rank() - 1] : 0;
    const int matrix = t.rank() > 1 ? row * t.dims()[t.rank() - 2] : 0;
    const float* data = t.data();
    char number[64];  // "%f" of the largest float needs 46 characters
    for (int i = 0; i < n; ++i) {
        if (i != 0 && row != 0 && i % row == 0) text += '\n';
        if (i != 0 && matrix != 0 && i % matrix == 0) text += '\n';
        const int written = std::snprintf(number, sizeof number, " %f", static_cast<double>(data[i]));
        text.append(number, static_cast<std::size_t>(written));
    }
    return text;
}

}  // namespace tensor
