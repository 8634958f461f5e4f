// The rows of the classic detector's intermediate images for one strip of columns of a
// band, made on demand from top to bottom: each channel's levels as floats, each smoothing
// pass, with a mask the smoothing of x·M and of M and their combination, then the
// gradient (gx, gy and m). Each level keeps, in a small ring, only the rows its consumer
// still reads, so the working set stays in the cache however tall the band.
//
// A level's rows are the strip's columns widened by what the later steps read on each
// side; the columns inside the image are computed and the rest filled in by the border rule
// from it (it lies inside: an extension never reaches further than the widening). Rows
// beyond the image are read as the rows inside that the border rule names, which are
// always among those the ring holds; the "constant" rule reads a row of zeros.
//
// Every value is computed by the same single-precision operations, in the same order, as
// the plain definition. The row loops are inlined into the instruction-set kernels.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "tensor/simd.hpp"
#include "canny/canny.hpp"
#include "canny/canny_checks.hpp"
#include "canny/canny_rows.hpp"

namespace vision::detail {

// Storage for rows of floats that starts on a cache line. The rows are a whole number of
// lines apart, so a vector loaded from a column that is a multiple of its width lies in
// one line in every row, as the Gaussian down the columns loads them.
template <typename T>
struct LineAligned {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};
    LineAligned() = default;
    template <typename U>
    LineAligned(const LineAligned<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
    void deallocate(T* p, std::size_t n) { ::operator delete(p, n * sizeof(T), alignment); }
    friend bool operator==(const LineAligned&, const LineAligned&) { return true; }
};
using AlignedFloats = std::vector<float, LineAligned<float>>;

// The steps of the classic mode that its options choose.
struct ClassicPlan {
    enum class Pass { blur, gaussian_rows, gaussian_cols };
    std::vector<Pass> passes;
    std::vector<float> gaussian;  // w_0 .. w_r
    BlurWeights blur{};
    SobelWeights sobel{};
    CannyBorder border{};
    CannyNorm norm{};
    int smoothing_radius = 0;
    int strip_width = 0;  // columns of a strip; 0: canny_strip_width

    explicit ClassicPlan(const CannyOptions& options)
        : blur(blur_weights()), sobel(sobel_weights(options.aperture)), border(options.border), norm(options.norm) {
        smoothing_radius = canny_smoothing_radius(options);
        if (!uses_sigma(options)) {
            passes.assign(std::size_t(options.blur), Pass::blur);
        } else if (options.sigma > 0) {
            gaussian = gaussian_weights(options.sigma);
            passes = {Pass::gaussian_rows, Pass::gaussian_cols};
        }
    }
    int radius() const { return int(gaussian.size()) - 1; }
    int across(Pass pass) const { return pass == Pass::blur ? 2 : pass == Pass::gaussian_rows ? radius() : 0; }
    int down(Pass pass) const { return pass == Pass::blur ? 2 : pass == Pass::gaussian_cols ? radius() : 0; }
};

// Each pixel of columns [from, to) of row k: whether the mask holds on the whole
// (2r + 1)² square around it, pixels beyond the image counting as inside.
void erode_row(const std::uint8_t* mask, int rows, int cols, int k, int r, int from, int to, std::uint8_t* out);

// gx, gy and m of columns [from, to) of a row from the 2h + 1 rows of S around it (s[i]
// at index g + h for gradient column g), differences first; `diff` holds to - from + 2h floats.
template <int h>
KESTRIX_INLINE void sobel_row(const float* const* s, const SobelWeights& k, CannyNorm norm, float* __restrict gx,
                              float* __restrict gy, float* __restrict m, float* __restrict diff, int from, int to) {
    for (int i = -h; i <= h; ++i) {
        const float* __restrict r = s[i + h] + h;
        const float weight = k.s[i + h];
        for (int g = from; g < to; ++g) {
            float t = k.d[0] * (r[g + 1] - r[g - 1]);
            for (int j = 2; j <= h; ++j) t = t + k.d[j - 1] * (r[g + j] - r[g - j]);
            gx[g] = i == -h ? weight * t : gx[g] + weight * t;
        }
    }
    for (int c = from; c < to + 2 * h; ++c) {
        float u = k.d[0] * (s[h + 1][c] - s[h - 1][c]);
        for (int j = 2; j <= h; ++j) u = u + k.d[j - 1] * (s[h + j][c] - s[h - j][c]);
        diff[c] = u;
    }
    for (int g = from; g < to; ++g) {
        float sum = k.s[0] * diff[g];
        for (int i = 1; i <= 2 * h; ++i) sum = sum + k.s[i] * diff[g + i];
        gy[g] = sum;
    }
    if (norm == CannyNorm::l2)
        for (int g = from; g < to; ++g) m[g] = std::sqrt(gx[g] * gx[g] + gy[g] * gy[g]);
    else
        for (int g = from; g < to; ++g) m[g] = std::fabs(gx[g]) + std::fabs(gy[g]);
}

// `a` where `take` is all ones, `b` where it is 0. Written with bits: a select on the
// value the store would overwrite becomes a masked store, which Zen 1 runs slowly.
KESTRIX_INLINE float select_bits(std::uint32_t take, float a, float b) {
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & take) | (std::bit_cast<std::uint32_t>(b) & ~take));
}

// The same for aperture 3 in one pass: its weights 1 are left out, as multiplying by 1
// changes no value (NaN, infinities and signed zeros included), so the bits are the same.
// With `larger_only` (a later colour channel) a pixel's gx, gy and m are replaced only
// where the new m is strictly greater.
template <CannyNorm norm, bool larger_only>
KESTRIX_INLINE void sobel3_row(const float* const* s, float* __restrict gx, float* __restrict gy, float* __restrict m,
                               int from, int to) {
    const float* __restrict up = s[0] + 1;
    const float* __restrict mid = s[1] + 1;
    const float* __restrict down = s[2] + 1;
    for (int g = from; g < to; ++g) {
        float x = up[g + 1] - up[g - 1];
        x = x + 2.0f * (mid[g + 1] - mid[g - 1]);
        x = x + (down[g + 1] - down[g - 1]);
        float y = down[g - 1] - up[g - 1];
        y = y + 2.0f * (down[g] - up[g]);
        y = y + (down[g + 1] - up[g + 1]);
        const float magnitude = norm == CannyNorm::l2 ? std::sqrt(x * x + y * y) : std::fabs(x) + std::fabs(y);
        if constexpr (larger_only) {
            const std::uint32_t take = 0u - std::uint32_t(magnitude > m[g]);
            gx[g] = select_bits(take, x, gx[g]);
            gy[g] = select_bits(take, y, gy[g]);
            m[g] = select_bits(take, magnitude, m[g]);
        } else {
            gx[g] = x;
            gy[g] = y;
            m[g] = magnitude;
        }
    }
}

template <typename T>
class ClassicRows {
public:
    // Rows from `first` on of columns [first_col, end_col) of m (those beyond the image
    // are 0), for an image whose levels are read in place.
    ClassicRows(CannyImage<T> image, const ClassicPlan& plan, int first_col, int end_col, int first, simd::Isa isa);

    // Makes gradient rows up to `row` available; rows are asked for in increasing order.
    void advance_to(int row);
    // Starts again from row `first` (any row), as rows made for it afresh would, keeping
    // the memory.
    void restart(int first);

    // Row k of m, gx, gy at index g for column first_col + g (k among the last three
    // made; m is a row of zeros beyond the image).
    const float* m(int k) const { return k < 0 || k >= image_.rows ? zeros_.data() : gradient(k, 0); }
    const float* gx(int k) const { return gradient(k, 1); }
    const float* gy(int k) const { return gradient(k, 2); }

private:
    enum class Kind { value, product, mask, pass, combine };
    struct Level {
        Kind kind;
        ClassicPlan::Pass pass;
        int channel;
        std::vector<int> inputs;
        int down;        // rows the level reads above and below its own
        int lead;        // its first row lies this far above S's first row, or is row 0
        int lo;          // the column of index 0
        int real_a, real_b;  // the indices inside the image
        int ring;
        std::ptrdiff_t stride;
        int next;
        AlignedFloats data;
        std::vector<int> fill_at, fill_from;  // index ← index (-1: zero) beyond the image
        float* slot(int k) { return data.data() + std::ptrdiff_t(k % ring) * stride; }
    };

    int add_level(Kind kind, ClassicPlan::Pass pass, int channel, std::vector<int> inputs, int down, int spread,
                  int ring, int lead);
    int add_chain(Kind source, int channel, int top_ring);
    const float* level_row(int level, int k);
    // level_row(level, k + n) + offset for n in [0, count), into `rows`.
    void level_rows(int level, int k, int count, int offset, const float** rows);
    void ensure(int level, int row);
    void produce(Level& level, int k);
    // Rows k to k + together - 1 of a level of the Gaussian down the columns, but for their
    // indices beyond the image (fill_beyond).
    template <int together>
    void down_rows(Level& level, int k);
    // Writes the indices of a row of the level that lie beyond the image.
    void fill_beyond(const Level& level, float* out);
    void produce_gradient(int k);
    const float* gradient(int k, int which) const {
        return gradient_.data() + std::ptrdiff_t(k % 3) * 3 * gradient_stride_ + which * gradient_stride_;
    }

    CannyImage<T> image_;
    const ClassicPlan& plan_;
    simd::Isa isa_;
    int first_col_, end_col_;
    std::vector<Level> levels_;
    std::vector<int> smoothed_;  // per channel, the level of S
    AlignedFloats zeros_;
    std::vector<std::uint8_t> inner_;  // the mask eroded by the smoothing's window, at S's columns
    int inner_row_ = -1;
    AlignedFloats gradient_, scratch_, diff_;
    std::vector<const float*> row_pointers_;  // the input rows of the row being made
    std::ptrdiff_t gradient_stride_ = 0;
    int gradient_next_ = 0;
};

}  // namespace vision::detail
