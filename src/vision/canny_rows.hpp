// The rows of the detector's intermediate images for one band, made on demand from top
// to bottom: the input as floats, each blur pass, then the Sobel gradients (gx, gy and
// the magnitude m). Each level keeps only the rows its consumer still reads (five for a
// blur pass, three for the Sobel sums and for the suppression) in a small ring, so the
// whole working set of a band stays in the second-level cache however tall the band.
//
// Every value is computed by the same single-precision operations, in the same order, as
// the definitions: sums from +0 in kernel row-major order, each product rounded on its own.
// The functions here are inlined into the instruction-set kernels (simd::run).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "tensor/simd.hpp"
#include "vision/canny_checks.hpp"
#include "vision/image_view.hpp"

namespace vision::detail {

// The blur weights as the module divides them: the float nearest each weight / 159.
struct BlurWeights {
    float w[5][5];
};
inline BlurWeights blur_weights() {
    BlurWeights k{};
    for (int m = 0; m < 5; ++m)
        for (int n = 0; n < 5; ++n) k.w[m][n] = canny_blur_weights[m][n] / 159.0f;
    return k;
}

// One 3 × 3 correlation at column j in kernel order. Without `all_terms` the terms of
// weight 0 are left out: for finite inputs each is ±0, and adding ±0 to a sum that began
// at +0 never changes it (such a sum is never -0), so the result has the same bits.
template <bool all_terms>
KESTRIX_INLINE float sobel_sum(const float* up, const float* mid, const float* down, std::ptrdiff_t j,
                               const float (&k)[3][3]) {
    const float* rows[3] = {up, mid, down};
    float sum = 0.0f;
    for (int m = 0; m < 3; ++m)
        for (int n = 0; n < 3; ++n)
            if (all_terms || k[m][n] != 0) sum += rows[m][j + n] * k[m][n];
    return sum;
}

KESTRIX_INLINE bool all_finite(const float* row, std::ptrdiff_t count) {
    unsigned others = 0;
    for (std::ptrdiff_t j = 0; j < count; ++j) others |= !(std::fabs(row[j]) <= std::numeric_limits<float>::max());
    return others == 0;
}

template <typename T>
class GradientRows {
public:
    // Rows from `first` on of the m of an image, `blur` passes: m has the image's rows and
    // columns less 2 × canny_margin(blur), and its row k reads image rows k to k + 2b.
    GradientRows(Plane<T> image, int blur, int first)
        : image_(image),
          blur_(blur),
          weights_(blur_weights()),
          width_(std::size_t(blur) + 2),
          ring_(std::size_t(blur) + 2),
          next_(std::size_t(blur) + 2, first),
          offset_(std::size_t(blur) + 2) {
        width_[0] = image.cols;
        for (int p = 1; p <= blur; ++p) width_[p] = width_[p - 1] - 4;
        width_[blur + 1] = width_[blur] - 2;
        stride_ = (std::ptrdiff_t{image.cols} + 15) / 16 * 16;
        // Levels 0 .. blur - 1 feed a blur pass (5 rows), level `blur` the Sobel sums
        // (3 rows), the gradient level the suppression (3 rows, three images).
        std::ptrdiff_t total = 0;
        for (int p = 0; p <= blur + 1; ++p) {
            ring_[p] = p < blur ? 5 : 3;
            offset_[p] = total;
            total += ring_[p] * stride_ * (p == blur + 1 ? 3 : 1);
        }
        storage_.reset(new float[std::size_t(total)]);
    }

    int cols() const { return width_[blur_ + 1]; }

    // Makes gradient rows up to `row` available; rows are asked for in increasing order.
    KESTRIX_INLINE void advance_to(int row) {
        const int top = blur_ + 1;
        while (next_[top] <= row) {
            // Descend to the lowest level that lacks a row its consumer needs next.
            int p = top;
            while (p > 0 && next_[p - 1] <= next_[p] + (p == top ? 2 : 4)) --p;
            produce(p, next_[p]);
            ++next_[p];
        }
    }

    // Row k of the magnitude, gx and gy (k among the last three made).
    const float* m(int k) const { return gradient(k, 0); }
    const float* gx(int k) const { return gradient(k, 1); }
    const float* gy(int k) const { return gradient(k, 2); }

private:
    float* slot(int p, int k) const { return storage_.get() + offset_[p] + std::ptrdiff_t(k % ring_[p]) * stride_; }
    const float* gradient(int k, int which) const { return slot(blur_ + 1, k) + 3 * stride_ * which; }

    const float* level_row(int p, int k) const {
        if constexpr (std::is_same_v<T, float>)
            if (p == 0) return image_.data + std::ptrdiff_t{k} * image_.cols;
        return slot(p, k);
    }

    KESTRIX_INLINE void produce(int p, int k) {
        if (p == 0) {
            if constexpr (!std::is_same_v<T, float>) {
                const T* __restrict in = image_.data + std::ptrdiff_t{k} * image_.cols;
                float* __restrict out = slot(0, k);
                for (int j = 0; j < image_.cols; ++j) out[j] = static_cast<float>(in[j]);
            }
        } else if (p <= blur_) {
            blur_row(p, k);
        } else {
            sobel_row(k);
        }
        // Whether the row is finite decides how the Sobel sums may be formed; 8- and
        // 16-bit levels and their blurs always are.
        if (p == blur_) finite_[k % 3] = !std::is_same_v<T, float> || all_finite(level_row(p, k), width_[p]);
    }

    KESTRIX_INLINE void blur_row(int p, int k) {
        const float* in[5];
        for (int m = 0; m < 5; ++m) in[m] = level_row(p - 1, k + m);
        float* __restrict out = slot(p, k);
        const int cols = width_[p];
        const BlurWeights k5 = weights_;
        for (int j = 0; j < cols; ++j) {
            float sum = 0.0f;
            for (int m = 0; m < 5; ++m)
                for (int n = 0; n < 5; ++n) sum += in[m][j + n] * k5.w[m][n];
            out[j] = sum;
        }
    }

    KESTRIX_INLINE void sobel_row(int k) {
        if (finite_[k % 3] && finite_[(k + 1) % 3] && finite_[(k + 2) % 3])
            sobel_row<false>(k);
        else
            sobel_row<true>(k);
    }

    template <bool all_terms>
    KESTRIX_INLINE void sobel_row(int k) {
        const float* up = level_row(blur_, k);
        const float* mid = level_row(blur_, k + 1);
        const float* down = level_row(blur_, k + 2);
        float* __restrict m = slot(blur_ + 1, k);
        float* __restrict gx = m + 3 * stride_;
        float* __restrict gy = gx + 3 * stride_;
        const int cols = width_[blur_ + 1];
        for (int j = 0; j < cols; ++j) {
            const float x = sobel_sum<all_terms>(up, mid, down, j, canny_sobel_x);
            const float y = sobel_sum<all_terms>(up, mid, down, j, canny_sobel_y);
            gx[j] = x;
            gy[j] = y;
            m[j] = std::sqrt(x * x + y * y);
        }
    }

    Plane<T> image_;
    int blur_;
    BlurWeights weights_;
    // Per level: row width, rows in its ring, the next row to make, where its ring starts.
    std::vector<int> width_, ring_, next_;
    std::vector<std::ptrdiff_t> offset_;
    std::ptrdiff_t stride_ = 0;
    std::unique_ptr<float[]> storage_;
    // Whether each row in the ring of the Sobel input holds only finite values.
    bool finite_[3]{};
};

}  // namespace vision::detail
