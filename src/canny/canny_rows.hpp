// The rows of the detector's intermediate images for one band, made on demand from top
// to bottom: the input as floats, each blur pass, then the Sobel gradients (gx, gy and
// the magnitude m). Each level keeps only the rows its consumer still reads (five for a
// blur pass, three for the Sobel sums and for the suppression) in a small ring, so the
// working set of a strip of columns stays in the cache however tall the band.
//
// Every value is computed by the same single-precision operations, in the same order, as
// the definitions: sums from +0 in kernel row-major order, each product rounded on its own.
// The functions here are inlined into the instruction-set kernels (simd::run).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "tensor/nan.hpp"
#include "tensor/simd.hpp"
#include "canny/canny_checks.hpp"
#include "stages/image_view.hpp"

namespace vision::detail {

// Half the side of the window that decides one pixel of the stages' m: 2 per blur pass, 1
// for Sobel.
inline int stages_margin(int blur) { return 2 * blur + 1; }

// A strip reads a short piece of each input row, a page or more from the last one: too
// far apart for the hardware to fetch ahead, so the rows' makers ask for the piece of a
// later row (this many ahead) as they read one.
inline constexpr int canny_prefetch_rows = 6;
KESTRIX_INLINE void prefetch_bytes(const void* start, std::size_t bytes) {
    const char* at = static_cast<const char*>(start);
    for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(at + offset);
}

// The blur's weights as the module divides them: the float nearest each weight / 159.
struct BlurWeights {
    float w[5][5];
};
inline BlurWeights blur_weights() {
    BlurWeights k{};
    for (int m = 0; m < 5; ++m)
        for (int n = 0; n < 5; ++n) k.w[m][n] = canny_blur_weights[m][n] / 159.0f;
    return k;
}

// The kernel is symmetric about its middle row, its middle column and its diagonal, so
// its 25 weights take six values. Each term reads its weight where that value first
// appears: the compiler then sees six weights, not 25, and keeps them all in registers.
constexpr bool blur_kernel_symmetric() {
    for (int m = 0; m < 5; ++m)
        for (int n = 0; n < 5; ++n) {
            const float w = canny_blur_weights[m][n];
            if (w != canny_blur_weights[4 - m][n] || w != canny_blur_weights[m][4 - n] || w != canny_blur_weights[n][m])
                return false;
        }
    return true;
}
static_assert(blur_kernel_symmetric());
KESTRIX_INLINE float blur_weight(const BlurWeights& k, int m, int n) {
    const int row = std::min(m, 4 - m), col = std::min(n, 4 - n);
    return k.w[std::min(row, col)][std::max(row, col)];
}

// One blur output from its five input rows at it, the sum from +0 in kernel row-major order.
KESTRIX_INLINE float blur_sum(const float* const (&rows)[5], int j, const BlurWeights& k) {
    float sum = 0.0f;
    for (int m = 0; m < 5; ++m)
        for (int n = 0; n < 5; ++n) sum += rows[m][j + n] * k.w[m][n];
    return sum;
}

// Written out because the compiler, left to vectorise the 25-term sums itself, keeps them
// in memory between kernel rows, and those loads and stores then bound the loop. A block
// holds blur_block_vectors sums of `lanes` floats (simd::run_lanes: 4, 8 or 16), all in
// registers through the 25 terms.
inline constexpr int blur_block_vectors = 5;
template <int lanes>
inline constexpr int blur_block = lanes * blur_block_vectors;

// The `lanes` values from index `shift` of the 2 * `lanes` in `a` then `b`.
template <int shift, typename Vector>
KESTRIX_INLINE void shifted_lanes(const Vector& a, const Vector& b, Vector& out) {
    [&]<int... i>(std::integer_sequence<int, i...>) KESTRIX_KERNEL {
        out = __builtin_shufflevector(a, b, (shift + i)...);
    }(std::make_integer_sequence<int, sizeof(Vector) / sizeof(float)>{});
}

// blur_sum for the blur_block outputs from `start`. The inputs of kernel column n of vector
// v are the row's from start + n + lanes * v. With sixteen lanes a load of them nearly
// always straddles two cache lines, so for every vector but the last, columns 1 to 4 are
// shuffled from the loads of column 0 of it and of the next vector: a shuffle costs less
// than such a load.
template <int lanes>
KESTRIX_INLINE void blur_block_sums(const float* const (&rows)[5], float* __restrict out, int start,
                                    const BlurWeights& k) {
    using Vector = simd::Floats<lanes>;
    constexpr bool shuffled = lanes == 16;
    Vector sum[blur_block_vectors] = {};
#pragma GCC unroll 5
    for (int m = 0; m < 5; ++m) {
        Vector first_column[blur_block_vectors];
        if constexpr (shuffled)
            for (int v = 0; v < blur_block_vectors; ++v)
                std::memcpy(&first_column[v], rows[m] + start + lanes * v, sizeof(Vector));
        [&]<int... n>(std::integer_sequence<int, n...>) KESTRIX_KERNEL {
            const auto term = [&]<int column>(std::integral_constant<int, column>) KESTRIX_KERNEL {
                const float weight = blur_weight(k, m, column);
#pragma GCC unroll 8
                for (int v = 0; v < blur_block_vectors; ++v) {
                    Vector x;
                    if (!shuffled || (column > 0 && v + 1 == blur_block_vectors))
                        std::memcpy(&x, rows[m] + start + column + lanes * v, sizeof x);
                    else if (column == 0)
                        x = first_column[v];
                    else
                        shifted_lanes<column>(first_column[v], first_column[v + 1], x);
                    Vector next = sum[v] + x * weight;
                    // Left alone, the compiler emits each sum's whole chain of 25 dependent
                    // additions in one run (it expands a value where its only use is), and the
                    // processor, which cannot see past one such chain, waits on their latency.
                    // Passing each sum through an empty statement, term by term, keeps the
                    // chains interleaved in kernel order. (A local, not the array element:
                    // handing the statement the element itself leaves the array with an
                    // address, and its stores to the stack stay.)
                    asm("" : "+x"(next));
                    sum[v] = next;
                }
            };
            (term(std::integral_constant<int, n>{}), ...);
        }(std::make_integer_sequence<int, 5>{});
    }
#pragma GCC unroll 8
    for (int v = 0; v < blur_block_vectors; ++v) std::memcpy(out + start + lanes * v, &sum[v], sizeof sum[v]);
}

// One row of a blur pass from its five input rows, in vectors of `lanes` floats: output j
// reads columns j to j + 4 of each. A block at a time; the last block ends at the last
// output, overlapping the one before it (its outputs come out the same again), so nothing
// past the row's inputs is read nor past its outputs written. Rows shorter than a block go
// one output at a time.
template <int lanes>
KESTRIX_INLINE void blur_row(const float* const (&rows)[5], float* __restrict out, int cols, const BlurWeights& k) {
    constexpr int block = blur_block<lanes>;
    if (cols >= block) {
        for (int start = 0; start < cols; start += block) blur_block_sums<lanes>(rows, out, std::min(start, cols - block), k);
        return;
    }
    for (int j = 0; j < cols; ++j) out[j] = blur_sum(rows, j, k);
}

// One 3 × 3 correlation at column j in kernel order. Without `all_terms` the terms of
// weight 0 are left out: for finite inputs each is ±0, and adding ±0 to a sum that began
// at +0 never changes it (such a sum is never -0), so the result has the same bits.
template <bool all_terms>
KESTRIX_INLINE float add_sobel_terms(float sum, const float* x, const float (&weights)[3]) {
    for (int n = 0; n < 3; ++n)
        if (all_terms || weights[n] != 0) sum += x[n] * weights[n];
    return sum;
}
template <bool all_terms>
KESTRIX_INLINE float sobel_sum(const float* up, const float* mid, const float* down, std::ptrdiff_t j,
                               const float (&k)[3][3]) {
    float sum = add_sobel_terms<all_terms>(0.0f, up + j, k[0]);
    sum = add_sobel_terms<all_terms>(sum, mid + j, k[1]);
    return add_sobel_terms<all_terms>(sum, down + j, k[2]);
}

// gx, gy and m = sqrt(gx² + gy²) of a row, from the three rows of the Sobel input at it.
template <bool all_terms>
KESTRIX_INLINE void sobel_magnitudes(const float* __restrict up, const float* __restrict mid,
                                     const float* __restrict down, float* __restrict m, float* __restrict gx,
                                     float* __restrict gy, int cols) {
    for (int j = 0; j < cols; ++j) {
        const float x = sobel_sum<all_terms>(up, mid, down, j, canny_sobel_x);
        const float y = sobel_sum<all_terms>(up, mid, down, j, canny_sobel_y);
        gx[j] = x;
        gy[j] = y;
        m[j] = std::sqrt(x * x + y * y);
    }
}

// Raises `largest` to the largest absolute value among the row's finite values, in bits:
// those of floats without sign order as their values, so the running maximum is an
// integer one, which vectorises.
KESTRIX_INLINE void raise_largest_finite(const float* __restrict row, std::ptrdiff_t count, std::uint32_t& largest) {
    std::uint32_t top = largest;
    for (std::ptrdiff_t j = 0; j < count; ++j) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(row[j]) & 0x7fffffffu;
        const std::uint32_t finite = bits < tensor::infinity_bits ? bits : 0u;
        top = finite > top ? finite : top;
    }
    largest = top;
}

KESTRIX_INLINE bool all_finite(const float* row, std::ptrdiff_t count) {
    unsigned others = 0;
    for (std::ptrdiff_t j = 0; j < count; ++j) others |= !(std::fabs(row[j]) <= std::numeric_limits<float>::max());
    return others == 0;
}

template <typename T>
class GradientRows {
public:
    // Rows from `first` on of columns [first_col, first_col + cols) of the m of an image,
    // `blur` passes: m has the image's rows and columns less 2 × stages_margin(blur), and
    // its pixel (k, j) reads image rows k to k + 2b and columns j to j + 2b. With
    // `track_input` it also finds the largest absolute finite value of the Sobel input
    // that it reads (largest_input()).
    GradientRows(Plane<T> image, int blur, int first, int first_col, int cols, bool track_input = false)
        : image_(image),
          input_(image.data + first_col),
          blur_(blur),
          track_input_(track_input),
          weights_(blur_weights()),
          width_(std::size_t(blur) + 2),
          ring_(std::size_t(blur) + 2),
          next_(std::size_t(blur) + 2, first),
          offset_(std::size_t(blur) + 2),
          row_size_(std::size_t(blur) + 2) {
        width_[0] = cols + 2 * stages_margin(blur);
        for (int p = 1; p <= blur; ++p) width_[p] = width_[p - 1] - 4;
        width_[blur + 1] = cols;
        // Room for the rows' loops to run to a whole number of vectors (padded()), and for
        // a pass to read four columns past that; rows of the rings a multiple of 4 KB apart
        // would make loads from one wait on stores to another (their addresses agree in
        // the low 12 bits).
        stride_ = padded(width_[0]) + 16;
        if (stride_ % 1024 == 0) stride_ += 16;
        // Levels 0 .. blur - 1 feed a blur pass (5 rows), level `blur` the Sobel sums
        // (3 rows), the gradient level the suppression (3 rows of m, gx and gy).
        std::ptrdiff_t total = 0;
        for (int p = 0; p <= blur + 1; ++p) {
            ring_[p] = p < blur ? 5 : 3;
            row_size_[p] = stride_ * (p == blur + 1 ? 3 : 1);
            offset_[p] = total;
            total += ring_[p] * row_size_[p];
        }
        // Zeros: the columns past a row's width that the padded loops read are then
        // defined (what they compute there is never used).
        storage_.reset(new float[std::size_t(total)]());
    }

    int cols() const { return width_[blur_ + 1]; }
    float largest_input() const { return std::bit_cast<float>(largest_input_); }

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
    float* slot(int p, int k) const { return storage_.get() + offset_[p] + std::ptrdiff_t(k % ring_[p]) * row_size_[p]; }
    const float* gradient(int k, int which) const { return slot(blur_ + 1, k) + stride_ * which; }

    // Loops over the rings' rows run to a multiple of 16 columns, so that no vector width
    // leaves a remainder to be done one column at a time.
    static int padded(int width) { return (width + 15) / 16 * 16; }

    KESTRIX_INLINE void produce(int p, int k) {
        if (p == 0) {
            const T* in = input_ + std::ptrdiff_t{k} * image_.cols;
            if (k + canny_prefetch_rows < image_.rows)
                prefetch_bytes(in + canny_prefetch_rows * std::ptrdiff_t{image_.cols}, std::size_t(width_[0]) * sizeof(T));
            // Copied even from a float image: the padded loops may then read past a row's end.
            float* __restrict out = slot(0, k);
            for (int j = 0; j < width_[0]; ++j) out[j] = static_cast<float>(in[j]);
        } else if (p <= blur_) {
            const float* rows[5];
            for (int m = 0; m < 5; ++m) rows[m] = slot(p - 1, k + m);
            blur_row<4>(rows, slot(p, k), padded(width_[p]), weights_);
        } else {
            sobel_row(k);
        }
        // Whether the row is finite decides how the Sobel sums may be formed; 8- and
        // 16-bit levels and their blurs always are.
        if (p == blur_) {
            finite_[k % 3] = !std::is_same_v<T, float> || all_finite(slot(p, k), width_[p]);
            if (track_input_) raise_largest_finite(slot(p, k), width_[p], largest_input_);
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
        float* m = slot(blur_ + 1, k);
        sobel_magnitudes<all_terms>(slot(blur_, k), slot(blur_, k + 1), slot(blur_, k + 2), m, m + stride_,
                                    m + 2 * stride_, padded(width_[blur_ + 1]));
    }

    Plane<T> image_;
    const T* input_;  // the first column read
    int blur_;
    bool track_input_;
    std::uint32_t largest_input_ = 0;
    BlurWeights weights_;
    // Per level: row width, rows in its ring, the next row to make, where its ring starts.
    std::vector<int> width_, ring_, next_;
    std::vector<std::ptrdiff_t> offset_, row_size_;
    std::ptrdiff_t stride_ = 0;
    std::unique_ptr<float[]> storage_;
    // Whether each row in the ring of the Sobel input holds only finite values.
    bool finite_[3]{};
};

}  // namespace vision::detail
