#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "tensor/nan.hpp"
#include "canny/canny_checks.hpp"
#include "canny/canny_flood.hpp"
#include "canny/canny_fused.hpp"
#include "canny/canny_levels.hpp"

namespace vision::detail {

void erode_row(const std::uint8_t* mask, int rows, int cols, int k, int r, int from, int to, std::uint8_t* out) {
    // Per column of [from - r, to + r), whether the mask holds on all rows of the window
    // (columns beyond the image count as inside); then, per pixel, whether it holds on all
    // 2r + 1 columns of its window. Loops over whole rows of bytes, which vectorise.
    const int first = from - r, lo = std::max(first, 0), hi = std::min(to + r, cols);
    std::vector<std::uint8_t> holds(std::size_t(to - first + r), 1);
    std::uint8_t* inside = holds.data() + (lo - first);
    for (int i = std::max(k - r, 0); i <= std::min(k + r, rows - 1); ++i) {
        const std::uint8_t* row = mask + std::ptrdiff_t(i) * cols;
        for (int c = lo; c < hi; ++c) inside[c - lo] &= static_cast<std::uint8_t>(row[c] != 0);
    }
    const int count = to - from;
    // A window wholly beyond the image holds nothing.
    for (int x = 0; x < count; ++x) out[x] = (from + x + r >= 0) & (from + x - r < cols);
    for (int d = 0; d <= 2 * r; ++d) {
        const std::uint8_t* __restrict shifted = holds.data() + d;
        for (int x = 0; x < count; ++x) out[x] &= shifted[x];
    }
}

namespace {

// Four floats and four 32-bit masks (-1 where true), each operation on them lane by lane
// as on a float or an int: written out where the compiler, left to vectorise a loop
// itself, does it less well.
using Floats4 = simd::Floats<4>;
using Masks4 = simd::Ints<4>;

// Hand-written vectors of `lanes` lanes (simd::run_lanes) are passed by reference: the
// helpers are compiled, before they are inlined, where no 32-byte register exists.
template <typename Vector>
KESTRIX_INLINE void load(Vector& v, const float* at) {
    std::memcpy(&v, at, sizeof v);
}

KESTRIX_INLINE Floats4 load4(const float* at) {
    Floats4 v;
    load(v, at);
    return v;
}

// Four lanes of one value.
KESTRIX_INLINE Masks4 splat4(std::int32_t value) { return Masks4{} + value; }

// The Gaussian's sums acc = w_0 x_0, then acc + w_k (x_-k + x_k) for k = 1..r, of `count`
// outputs in each of `together` rows, where x(n, k) gives the inputs of row n at offset k.
// A block of outputs at a time in `vectors` vectors of `lanes` floats (simd::run_lanes) a
// row, their sums held in registers through all k (the compiler, left to itself, keeps
// them in memory for most k); the last block ends at the last output, overlapping the
// one before it (its outputs come out the same again). Rows shorter than a block take
// one pass per k.
template <int lanes, int together, int vectors, typename Inputs>
KESTRIX_INLINE void gaussian_block(Inputs x, float* const (&out)[together], const float* w, int r, int start) {
    using Vector = simd::Floats<lanes>;
    Vector acc[together][vectors];
    for (int v = 0; v < vectors; ++v)
        for (int n = 0; n < together; ++n) {
            Vector centre;
            load(centre, x(n, 0) + start + lanes * v);
            acc[n][v] = w[0] * centre;
        }
    for (int k = 1; k <= r; ++k) {
        const float weight = w[k];
        for (int v = 0; v < vectors; ++v)
            for (int n = 0; n < together; ++n) {
                Vector before, after;
                load(before, x(n, -k) + start + lanes * v);
                load(after, x(n, k) + start + lanes * v);
                acc[n][v] = acc[n][v] + weight * (before + after);
            }
    }
    for (int v = 0; v < vectors; ++v)
        for (int n = 0; n < together; ++n) std::memcpy(out[n] + start + lanes * v, &acc[n][v], sizeof acc[n][v]);
}

template <int lanes, int together, int vectors, typename Inputs>
KESTRIX_INLINE void gaussian_sums(Inputs x, float* const (&out)[together], const float* w, int r, int count) {
    constexpr int block = lanes * vectors;
    if (count >= block) {
        for (int start = 0; start < count; start += block)
            gaussian_block<lanes, together, vectors>(x, out, w, r, std::min(start, count - block));
        return;
    }
    for (int n = 0; n < together; ++n) {
        float* __restrict row = out[n];
        const float* __restrict centre = x(n, 0);
        for (int i = 0; i < count; ++i) row[i] = w[0] * centre[i];
        for (int k = 1; k <= r; ++k) {
            const float weight = w[k];
            const float* __restrict before = x(n, -k);
            const float* __restrict after = x(n, k);
            for (int i = 0; i < count; ++i) row[i] = row[i] + weight * (before[i] + after[i]);
        }
    }
}

// The vectors of a block a row that the registers hold: six sums of one row, or four of
// each of two.
inline constexpr int gaussian_vectors[3] = {0, 6, 4};

// Along a row: `in` at index i + r for output index i.
template <int lanes>
KESTRIX_INLINE void gaussian_across(const float* in, float* out, const float* w, int r, int count) {
    float* const rows[1] = {out};
    gaussian_sums<lanes, 1, gaussian_vectors[1]>([&](int, int k) KESTRIX_KERNEL { return in + r + k; }, rows, w, r,
                                                 count);
}

// Down the columns, `together` rows (1 or 2) from the 2r + together rows from the first's
// row - r: with two, each input row read from memory serves both sums while it is in the
// first-level cache, where one row at a time reads all 2r + 1 rows again for each.
template <int lanes, int together>
KESTRIX_INLINE void gaussian_down(const float* const* rows, float* const (&out)[together], const float* w, int r,
                                  int count) {
    gaussian_sums<lanes, together, gaussian_vectors[together]>(
        [&](int n, int k) KESTRIX_KERNEL { return rows[r + n + k]; }, out, w, r, count);
}

KESTRIX_INLINE void combine_row(const float* __restrict plain, const float* __restrict weighted,
                                const float* __restrict weight, const std::uint8_t* __restrict inner,
                                float* __restrict out, int count) {
    for (int i = 0; i < count; ++i) {
        const float ratio = weight[i] == 0 ? 0.0f : weighted[i] / weight[i];
        out[i] = inner[i] ? plain[i] : ratio;
    }
}

// Every `stride`-th value as floats: a stride known when compiling lets the loop vectorise.
template <int stride, typename T>
KESTRIX_INLINE void strided_floats(const T* __restrict in, float* __restrict out, int count) {
    for (int i = 0; i < count; ++i) out[i] = static_cast<float>(in[std::ptrdiff_t(i) * stride]);
}

template <typename T>
KESTRIX_INLINE void load_row(const T* __restrict in, int channels, const std::uint8_t* __restrict mask, bool product,
                             float* __restrict out, int count) {
    if (product)
        for (int i = 0; i < count; ++i) out[i] = static_cast<float>(in[std::ptrdiff_t(i) * channels]) * (mask[i] ? 1.0f : 0.0f);
    else if (channels == 1)
        strided_floats<1>(in, out, count);
    else if (channels == 3)
        strided_floats<3>(in, out, count);
    else
        strided_floats<4>(in, out, count);
}

KESTRIX_INLINE void mask_row(const std::uint8_t* __restrict mask, float* __restrict out, int count) {
    for (int i = 0; i < count; ++i) out[i] = mask[i] ? 1.0f : 0.0f;
}

// Where a later channel's m is strictly greater, its gradient replaces the one so far.
// Four pixels at a time with selects: the compiler, left to itself, branches on each
// pixel, and the branches are hard to predict.
KESTRIX_INLINE void take_larger(const float* __restrict m, const float* __restrict gx, const float* __restrict gy,
                                float* __restrict best_m, float* __restrict best_gx, float* __restrict best_gy,
                                int from, int to) {
    const auto take = [](const Masks4 larger, const float* in, float* best) KESTRIX_KERNEL {
        const Floats4 kept = larger ? load4(in) : load4(best);
        std::memcpy(best, &kept, sizeof kept);
    };
    int g = from;
    for (; g + 4 <= to; g += 4) {
        const Masks4 larger = load4(m + g) > load4(best_m + g);
        take(larger, m + g, best_m + g);
        take(larger, gx + g, best_gx + g);
        take(larger, gy + g, best_gy + g);
    }
    for (; g < to; ++g) {
        const bool larger = m[g] > best_m[g];
        best_m[g] = larger ? m[g] : best_m[g];
        best_gx[g] = larger ? gx[g] : best_gx[g];
        best_gy[g] = larger ? gy[g] : best_gy[g];
    }
}

std::ptrdiff_t row_stride(int width) {
    std::ptrdiff_t stride = (width + 15) / 16 * 16 + 16;
    // Rows a multiple of 4 KB apart would make loads from one wait on stores to another.
    if (stride % 1024 == 0) stride += 16;
    return stride;
}

}  // namespace

template <typename T>
ClassicRows<T>::ClassicRows(CannyImage<T> image, const ClassicPlan& plan, int first_col, int end_col, int first,
                            simd::Isa isa)
    : image_(image), plan_(plan), isa_(isa), first_col_(first_col), end_col_(end_col) {
    const int h = plan.sobel.h;
    const int channels = std::min(image.channels, 3);
    const int ring = 2 * h + 1;
    const int weight = image.mask == nullptr ? -1 : add_chain(Kind::mask, 0, 1);
    for (int c = 0; c < channels; ++c) {
        if (image.mask == nullptr) {
            smoothed_.push_back(add_chain(Kind::value, c, ring));
            continue;
        }
        const int plain = add_chain(Kind::value, c, 1);
        const int weighted = add_chain(Kind::product, c, 1);
        smoothed_.push_back(add_level(Kind::combine, {}, c, {plain, weighted, weight}, 0, h, ring, 0));
    }
    restart(first);
    const int width = end_col - first_col;
    std::size_t widest = std::size_t(width);
    for (const Level& level : levels_) widest = std::max(widest, level.data.size() / std::size_t(level.ring));
    zeros_.assign(widest, 0.0f);
    gradient_stride_ = row_stride(width);
    gradient_.assign(std::size_t(9 * gradient_stride_), 0.0f);
    scratch_.assign(std::size_t(3 * gradient_stride_), 0.0f);
    diff_.assign(std::size_t(width + 2 * h + 16), 0.0f);
}

template <typename T>
void ClassicRows<T>::restart(int first) {
    // The rows of S that the first gradient row reads, and of each level what those read.
    const int start = std::max(first - plan_.sobel.h, 0);
    for (Level& level : levels_) level.next = std::max(start - level.lead, 0);
    gradient_next_ = first;
}

template <typename T>
int ClassicRows<T>::add_level(Kind kind, ClassicPlan::Pass pass, int channel, std::vector<int> inputs, int down,
                              int spread, int ring, int lead) {
    Level level{kind, pass, channel, std::move(inputs), down, lead, first_col_ - spread, 0, 0, ring, 0, 0, {}, {},
                {}};
    const int width = end_col_ - first_col_ + 2 * spread;
    level.real_a = std::max(level.lo, 0) - level.lo;
    level.real_b = std::min(level.lo + width, image_.cols) - level.lo;
    level.stride = row_stride(width);
    level.data.assign(std::size_t(ring * level.stride), 0.0f);
    for (int i = 0; i < width; ++i) {
        if (i >= level.real_a && i < level.real_b) continue;
        const std::ptrdiff_t from = border_index(level.lo + i, image_.cols, plan_.border);
        level.fill_at.push_back(i);
        level.fill_from.push_back(from < 0 ? -1 : int(from) - level.lo);
    }
    levels_.push_back(std::move(level));
    return int(levels_.size()) - 1;
}

// The levels of one source from the image to S; returns the last.
template <typename T>
int ClassicRows<T>::add_chain(Kind source, int channel, int top_ring) {
    const std::vector<ClassicPlan::Pass>& passes = plan_.passes;
    const std::size_t count = passes.size();
    // From S down: the spread of each level and how far above S's first row it starts.
    std::vector<int> spread(count + 1), lead(count + 1), ring(count + 1);
    spread[count] = plan_.sobel.h;
    lead[count] = 0;
    ring[count] = top_ring;
    // A pass that makes two rows at a time (the Gaussian down the columns) reads one row
    // more, and its level keeps one row more than what reads it needs.
    const auto pairs = [&](std::size_t p) { return int(passes[p] == ClassicPlan::Pass::gaussian_cols); };
    for (std::size_t p = count; p > 0; --p) {
        spread[p - 1] = spread[p] + plan_.across(passes[p - 1]);
        lead[p - 1] = lead[p] + plan_.down(passes[p - 1]);
        // No more rows than the image has: all of them fit, and a window never needs more.
        ring[p - 1] = std::min(2 * plan_.down(passes[p - 1]) + 1 + pairs(p - 1), image_.rows);
    }
    for (std::size_t p = 1; p <= count; ++p) ring[p] += pairs(p - 1);
    int level = add_level(source, {}, channel, {}, 0, spread[0], ring[0], lead[0]);
    for (std::size_t p = 1; p <= count; ++p)
        level = add_level(Kind::pass, passes[p - 1], channel, {level}, plan_.down(passes[p - 1]), spread[p], ring[p],
                          lead[p]);
    return level;
}

template <typename T>
const float* ClassicRows<T>::level_row(int level, int k) {
    const std::ptrdiff_t row = border_index(k, image_.rows, plan_.border);
    return row < 0 ? zeros_.data() : levels_[std::size_t(level)].slot(int(row));
}

template <typename T>
void ClassicRows<T>::level_rows(int level, int k, int count, int offset, const float** rows) {
    Level& source = levels_[std::size_t(level)];
    if (k < 0 || k + count > image_.rows) {
        for (int n = 0; n < count; ++n) rows[n] = level_row(level, k + n) + offset;
        return;
    }
    // Inside the image the rows follow each other round the ring: one division, not one a row.
    int slot = k % source.ring;
    for (int n = 0; n < count; ++n) {
        rows[n] = source.data.data() + std::ptrdiff_t(slot) * source.stride + offset;
        if (++slot == source.ring) slot = 0;
    }
}

template <typename T>
void ClassicRows<T>::ensure(int index, int row) {
    row = std::min(row, image_.rows - 1);
    while (levels_[std::size_t(index)].next <= row) {
        Level& level = levels_[std::size_t(index)];
        const int k = level.next;
        // The Gaussian down the columns makes two rows at a time where both lie inside.
        const bool pair = level.kind == Kind::pass && level.pass == ClassicPlan::Pass::gaussian_cols &&
                          k + 1 < image_.rows;
        for (int input : level.inputs) ensure(input, k + int(pair) + level.down);
        Level& made = levels_[std::size_t(index)];
        if (pair) {
            down_rows<2>(made, k);
            fill_beyond(made, made.slot(k));
            fill_beyond(made, made.slot(k + 1));
            made.next += 2;
        } else {
            produce(made, k);
            ++made.next;
        }
    }
}

template <typename T>
template <int together>
void ClassicRows<T>::down_rows(Level& level, int k) {
    const int a = level.real_a, count = level.real_b - level.real_a, r = plan_.radius();
    std::vector<const float*>& rows = row_pointers_;
    rows.resize(std::size_t(2 * r + together));
    level_rows(level.inputs[0], k - r, 2 * r + together, a, rows.data());
    float* made[together];
    for (int n = 0; n < together; ++n) made[n] = level.slot(k + n) + a;
    simd::run_lanes<16>(isa_, [&](auto lanes) KESTRIX_KERNEL {
        gaussian_down<lanes, together>(rows.data(), made, plan_.gaussian.data(), r, count);
    });
}

template <typename T>
void ClassicRows<T>::fill_beyond(const Level& level, float* out) {
    for (std::size_t f = 0; f < level.fill_at.size(); ++f) {
        const int from = level.fill_from[f];
        out[level.fill_at[f]] = from < 0 ? 0.0f : out[from];
    }
}

template <typename T>
void ClassicRows<T>::produce(Level& level, int k) {
    float* out = level.slot(k);
    const int a = level.real_a, count = level.real_b - level.real_a;
    const int column = level.lo + a;
    const std::ptrdiff_t at = std::ptrdiff_t(k) * image_.cols + column;
    switch (level.kind) {
        case Kind::value:
        case Kind::product: {
            const T* in = image_.data + at * image_.channels + level.channel;
            const std::uint8_t* mask = image_.mask == nullptr ? nullptr : image_.mask + at;
            const bool product = level.kind == Kind::product;
            if (level.channel == 0 && k + canny_prefetch_rows < image_.rows)
                prefetch_bytes(in + std::ptrdiff_t(canny_prefetch_rows) * image_.cols * image_.channels,
                               std::size_t(count) * std::size_t(image_.channels) * sizeof(T));
            simd::run(isa_, [&]() KESTRIX_KERNEL { load_row(in, image_.channels, mask, product, out + a, count); });
            break;
        }
        case Kind::mask:
            simd::run(isa_, [&]() KESTRIX_KERNEL { mask_row(image_.mask + at, out + a, count); });
            break;
        case Kind::combine: {
            if (inner_row_ != k) {
                inner_.resize(std::size_t(count));
                erode_row(image_.mask, image_.rows, image_.cols, k, plan_.smoothing_radius, column, column + count,
                          inner_.data());
                inner_row_ = k;
            }
            const float* plain = levels_[std::size_t(level.inputs[0])].slot(k) + a;
            const float* weighted = levels_[std::size_t(level.inputs[1])].slot(k) + a;
            const float* weight = levels_[std::size_t(level.inputs[2])].slot(k) + a;
            simd::run(isa_, [&]() KESTRIX_KERNEL { combine_row(plain, weighted, weight, inner_.data(), out + a, count); });
            break;
        }
        case Kind::pass: {
            const int input = level.inputs[0];
            if (level.pass == ClassicPlan::Pass::blur) {
                const float* rows[5];
                level_rows(input, k - 2, 5, a, rows);
                simd::run_lanes<16>(isa_,
                                    [&](auto lanes) KESTRIX_KERNEL { blur_row<lanes>(rows, out + a, count, plan_.blur); });
            } else if (level.pass == ClassicPlan::Pass::gaussian_rows) {
                const float* in = level_row(input, k) + a;
                simd::run_lanes<16>(isa_, [&](auto lanes) KESTRIX_KERNEL {
                    gaussian_across<lanes>(in, out + a, plan_.gaussian.data(), plan_.radius(), count);
                });
            } else {
                down_rows<1>(level, k);
            }
            break;
        }
    }
    fill_beyond(level, out);
}

template <typename T>
void ClassicRows<T>::produce_gradient(int k) {
    const int h = plan_.sobel.h;
    const int from = std::max(first_col_, 0) - first_col_, to = std::min(end_col_, image_.cols) - first_col_;
    float* m = gradient_.data() + std::ptrdiff_t(k % 3) * 3 * gradient_stride_;
    float* gx = m + gradient_stride_;
    float* gy = gx + gradient_stride_;
    std::vector<const float*>& rows = row_pointers_;
    rows.resize(std::size_t(2 * h + 1));
    for (std::size_t c = 0; c < smoothed_.size(); ++c) {
        level_rows(smoothed_[c], k - h, 2 * h + 1, 0, rows.data());
        const bool later = c > 0;
        float* cm = later ? scratch_.data() : m;
        float* cgx = later ? cm + gradient_stride_ : gx;
        float* cgy = later ? cgx + gradient_stride_ : gy;
        simd::run(isa_, [&]() KESTRIX_KERNEL {
            switch (h) {
                case 1:  // keeps the larger channel as it goes
                    if (plan_.norm == CannyNorm::l2)
                        later ? sobel3_row<CannyNorm::l2, true>(rows.data(), gx, gy, m, from, to)
                              : sobel3_row<CannyNorm::l2, false>(rows.data(), gx, gy, m, from, to);
                    else
                        later ? sobel3_row<CannyNorm::l1, true>(rows.data(), gx, gy, m, from, to)
                              : sobel3_row<CannyNorm::l1, false>(rows.data(), gx, gy, m, from, to);
                    return;
                case 2: sobel_row<2>(rows.data(), plan_.sobel, plan_.norm, cgx, cgy, cm, diff_.data(), from, to); break;
                default: sobel_row<3>(rows.data(), plan_.sobel, plan_.norm, cgx, cgy, cm, diff_.data(), from, to); break;
            }
            if (later) take_larger(cm, cgx, cgy, m, gx, gy, from, to);
        });
    }
}

template <typename T>
void ClassicRows<T>::advance_to(int row) {
    row = std::min(row, image_.rows - 1);
    const int h = plan_.sobel.h;
    while (gradient_next_ <= row) {
        const int k = gradient_next_;
        // The channels' S in step, row by row: with a mask they share the levels of M,
        // whose last ring holds one row.
        const int last = std::min(k + h, image_.rows - 1);
        for (int r = levels_[std::size_t(smoothed_[0])].next; r <= last; ++r)
            for (int s : smoothed_) ensure(s, r);
        produce_gradient(k);
        ++gradient_next_;
    }
}

namespace {

// The lanes of a mask (each -1 or 0) as the bits of an int, lane n at bit n: one
// instruction, where taking out the lanes one by one takes one or two each.
KESTRIX_INLINE unsigned lane_bits(const simd::Ints<4>& mask) { return unsigned(_mm_movemask_ps(__m128(mask))); }
__attribute__((target("avx2"))) inline unsigned lane_bits(const simd::Ints<8>& mask) {
    return unsigned(_mm256_movemask_ps(__m256(mask)));
}
// (Sixteen lanes by way of their bytes, not a mask register: GCC 12, where it has to store
// such a mask taken out as an int, stores 16 bits and reads 32 back.)
__attribute__((target("avx512f"))) inline unsigned lane_bits(const simd::Ints<16>& mask) {
    using Bytes16 = char __attribute__((vector_size(16)));
    return unsigned(_mm_movemask_epi8(__m128i(__builtin_convertvector(mask, Bytes16))));
}

// Whether any lane is set.
template <typename Masks>
KESTRIX_INLINE bool any_set(const Masks& mask) {
    return lane_bits(mask) != 0;
}

// For each mask of 4 or 8 lanes (by its lane_bits), the order of the lanes that moves
// those it sets to the front, first to last.
template <int lanes>
constexpr auto front_orders = [] {
    std::array<std::array<std::int32_t, lanes>, std::size_t{1} << lanes> orders{};
    for (std::size_t bits = 0; bits < orders.size(); ++bits) {
        std::size_t next = 0;
        for (int n = 0; n < lanes; ++n)
            if ((bits >> n) & 1) orders[bits][next++] = n;
        for (int n = 0; n < lanes; ++n)
            if (!((bits >> n) & 1)) orders[bits][next++] = n;
    }
    return orders;
}();

// The lanes of `a` that `bits` (lane_bits of a mask) sets, moved to the front of `front`
// in order; the lanes after them are left unspecified. AVX-512 does it in one instruction.
template <typename Vector>
KESTRIX_INLINE void to_front(const Vector& a, unsigned bits, Vector& front) {
    constexpr int lanes = sizeof(Vector) / 4;
    simd::Ints<lanes> order;
    std::memcpy(&order, front_orders<lanes>[bits].data(), sizeof order);
    front = __builtin_shuffle(a, order);
}
__attribute__((target("avx512f"))) inline void to_front(const simd::Floats<16>& a, unsigned bits,
                                                       simd::Floats<16>& front) {
    front = simd::Floats<16>(_mm512_maskz_compress_ps(__mmask16(bits), __m512(a)));
}
__attribute__((target("avx512f"))) inline void to_front(const simd::Ints<16>& a, unsigned bits,
                                                       simd::Ints<16>& front) {
    front = simd::Ints<16>(_mm512_maskz_compress_epi32(__mmask16(bits), __m512i(a)));
}

// Appends the lanes of `a` (floats or ints, of the list's type) that `mask` sets to
// list[0, count), in order, without a branch: the whole vector is written, so the list has
// room for `lanes` values past its end.
template <int lanes, typename Vector, typename Value>
KESTRIX_INLINE void append_lanes(const Vector& a, const simd::Ints<lanes>& mask, Value* list, int& count) {
    static_assert(sizeof(Vector) == lanes * sizeof(Value));
    const unsigned bits = lane_bits(mask);
    Vector front;
    to_front(a, bits, front);
    std::memcpy(list + count, &front, sizeof front);
    count += std::popcount(bits);
}

// Stores a vector at `to` (aligned to it) past the cache.
__attribute__((target("avx2"))) inline void stream_vector(float* to, const simd::Floats<8>& v) {
    _mm256_stream_ps(to, __m256(v));
}
KESTRIX_INLINE void stream_vector(float* to, const simd::Floats<4>& v) { _mm_stream_ps(to, __m128(v)); }
__attribute__((target("avx512f"))) inline void stream_vector(float* to, const simd::Floats<16>& v) {
    _mm512_stream_ps(to, __m512(v));
}

// Copies `count` floats to `to` past the cache, whole vectors where `to` is aligned to
// them: values written for a later pass over the whole image would only push out what the
// pass reads now, and each line written would first be read in.
template <int lanes>
KESTRIX_INLINE void stream_floats(float* __restrict to, const float* __restrict from, int count) {
    int j = 0;
    for (; j < count && reinterpret_cast<std::uintptr_t>(to + j) % (4 * lanes) != 0; ++j) to[j] = from[j];
    for (; j + lanes <= count; j += lanes) {
        simd::Floats<lanes> v;
        std::memcpy(&v, from + j, sizeof v);
        stream_vector(to + j, v);
    }
    for (; j < count; ++j) to[j] = from[j];
}

// The copy for 4 and 8 lanes: its kernels are inlined into the callers' instruction sets.
#define KESTRIX_LANE_ENTRY KESTRIX_INLINE
#include "canny/canny_lane_rows.inc"
#undef KESTRIX_LANE_ENTRY

// The copy for AVX-512. Its kernels are functions of their own: one compiled for AVX-512
// cannot be inlined into the callers' lambdas, which are compiled without it before they
// are inlined themselves. Each is called once for a row of a strip.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
#define KESTRIX_LANE_ENTRY inline
namespace wide {
#include "canny/canny_lane_rows.inc"
}  // namespace wide
#undef KESTRIX_LANE_ENTRY
#pragma GCC pop_options

// The row kernels for `lanes` lanes: those of the copy compiled for AVX-512 for 16.
template <int lanes>
using Rows = std::conditional_t<lanes == 16, wide::LaneRows, LaneRows>;

KESTRIX_INLINE void classify_row(const float* __restrict in, std::uint8_t* __restrict out, int first, int end,
                                 float low, float high) {
    for (int j = first; j < end; ++j) out[j] = strict_code(in[j], low, high);
}

// Counts the values of indices [first, end) of a row by the high 16 bits of their
// magnitudes (65536 counts), and the NaN among them at counts[65536]. Neighbours often
// share those bits, and increments of one count wait on each other: a run of 8 that all
// share them is counted in one step. The keys of a run are found four at a time.
// A value's key: the high 16 bits of its magnitude, or nan_key for NaN (bits above those of
// infinity); high_half_keys4 finds those of four values.
constexpr std::int32_t nan_key = 65536, infinity_bits = std::int32_t(tensor::infinity_bits);
KESTRIX_INLINE std::uint32_t high_half_key(float value) {
    const std::int32_t magnitude = std::bit_cast<std::int32_t>(value) & 0x7fffffff;
    return std::uint32_t(magnitude > infinity_bits ? nan_key : magnitude >> 16);
}
KESTRIX_INLINE Masks4 high_half_keys4(const float* values, int j) {
    const Masks4 magnitude = Masks4(load4(values + j)) & splat4(0x7fffffff);
    return magnitude > splat4(infinity_bits) ? splat4(nan_key) : magnitude >> 16;
}

KESTRIX_INLINE void count_high_halves(const float* __restrict values, int first, int end,
                                      std::uint32_t* __restrict counts) {
    constexpr int run = 8;
    int j = first;
    for (; j + run <= end; j += run) {
        const Masks4 keys[2] = {high_half_keys4(values, j), high_half_keys4(values, j + 4)};
        const Masks4 alike = (keys[0] == keys[0][0]) & (keys[1] == keys[0][0]);
        if ((alike[0] & alike[1] & alike[2] & alike[3]) != 0) {
            counts[keys[0][0]] += run;
            continue;
        }
        for (const Masks4& four : keys)
            for (int n = 0; n < 4; ++n) ++counts[four[n]];
    }
    for (; j < end; ++j) ++counts[high_half_key(values[j])];
}

// Whether the image's mask holds (`value` 1) or is 0 everywhere (`value` 0) on rows
// [top, bottom) and columns [left, right), both clamped to the image.
template <typename T>
bool mask_is(CannyImage<T> image, bool value, int top, int bottom, int left, int right, simd::Isa isa) {
    left = std::max(left, 0);
    right = std::min(right, image.cols);
    top = std::max(top, 0);
    bottom = std::min(bottom, image.rows);
    if (left >= right) return true;
    // Most of the mask is first read here, a short piece of each of many rows: asking for
    // them all before reading any lets their fetches from memory overlap.
    for (int i = top; i < bottom; ++i)
        prefetch_bytes(image.mask + std::ptrdiff_t(i) * image.cols + left, std::size_t(right - left));
    for (int i = top; i < bottom; ++i) {
        const std::uint8_t* row = image.mask + std::ptrdiff_t(i) * image.cols;
        // The whole row at once, as one reduction of bytes (the least of them is 0 where
        // any pixel is outside, their OR nonzero where any is inside), which vectorises a
        // vector of bytes to an operation.
        bool holds = true;
        simd::run(isa, [&]() KESTRIX_KERNEL {
            if (value) {
                std::uint8_t least = 0xff;
                for (int j = left; j < right; ++j) least = std::min(least, row[j]);
                holds = least != 0;
            } else {
                std::uint8_t any = 0;
                for (int j = left; j < right; ++j) any = std::uint8_t(any | row[j]);
                holds = any == 0;
            }
        });
        if (!holds) return false;
    }
    return true;
}

// With a mask, a strip's rows are worked through in blocks this tall, each deciding on its
// own what it needs: most of a mask's blocks lie wholly inside it or wholly outside, and
// only those on its rim pay for the smoothing of x·M and M. A block's first rows are
// made again from its input (a few rows, against the block's 64).
inline constexpr int canny_mask_block_rows = 64;

// The rows of a strip's plain smoothing, which go on from one block to the next while such
// blocks follow each other: made from a block's first rows again, each block would pay
// its set-up and the rows above it that its windows read.
template <typename T>
struct PlainRows {
    std::optional<ClassicRows<T>> rows;
    int end = -1;  // the row of m they have reached
};

// visit (below) for rows [top, bottom) of the strip: skipped where the mask leaves them out
// wholly; with the plain smoothing where the mask holds on all they read (continuing
// `plain`); else with the mask's, in strips of canny_mask_strip_width.
template <typename T, typename Visit>
void visit_block(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region, const Strip& strip,
                 int top, int bottom, int lookahead, simd::Isa isa, PlainRows<T>& plain, Visit& visit) {
    const int g0 = strip.first - 1;
    const int from = std::max(strip.first, region.col_a) - g0, to = std::min(strip.end, region.col_b) - g0;
    if (from >= to) return;
    bool masked = image.mask != nullptr;
    if (masked) {
        if (mask_is(image, false, top, bottom, strip.first, strip.end, isa)) return;
        // Where the mask holds on everything that the block's rows read, the mask changes
        // nothing: S is the plain smoothing and every pixel may be an edge.
        const int reach = plan.smoothing_radius + plan.sobel.h + 2;
        masked = !mask_is(image, true, top - lookahead - reach, bottom + lookahead + reach, g0 - reach,
                          strip.end + 1 + reach, isa);
        // A block across the mask's rim goes in narrower strips, each deciding again: fewer
        // of its pixels pay for the smoothing of x·M and M.
        if (masked && strip.end - strip.first > canny_mask_strip_width) {
            for (const Strip& part : canny_strips_between(strip.first, strip.end, image.cols, canny_mask_strip_width)) {
                PlainRows<T> part_rows;
                visit_block(image, plan, region, part, top, bottom, lookahead, isa, part_rows, visit);
            }
            return;
        }
    }
    CannyImage<T> source = image;
    if (!masked) source.mask = nullptr;
    const int start = std::max(top - lookahead, 0);
    std::optional<ClassicRows<T>> own;
    ClassicRows<T>* rows = nullptr;
    if (masked) {
        rows = &own.emplace(source, plan, g0, strip.end + 1, start, isa);
    } else {
        if (!plain.rows || plain.end != top) plain.rows.emplace(source, plan, g0, strip.end + 1, start, isa);
        plain.end = bottom;
        rows = &*plain.rows;
    }
    std::vector<std::uint8_t> inner(masked ? std::size_t(strip.end - strip.first + 2) : 0);
    for (int i = top; i < bottom; ++i) {
        rows->advance_to(i + lookahead);
        if (masked) erode_row(image.mask, image.rows, image.cols, i, 1, g0, strip.end + 1, inner.data());
        visit(i, *rows, masked ? inner.data() : nullptr, from, to, g0);
    }
}

// Calls visit(i, rows, inner, from, to, g0) for each row i of [first, end) of m that holds
// pixels that may be edges, strip by strip: `rows` is the ClassicRows, whose m and the
// mask `inner` (null where every pixel of the block may be an edge) hold column g0 + g at
// index g, g0 the strip's first column less one, and [from, to) the indices of those
// pixels. Rows of a block that the mask leaves out wholly are not visited: none of their
// pixels may be an edge.
template <typename T, typename Visit>
void for_each_candidate_row(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region, int first,
                            int end, int lookahead, simd::Isa isa, Visit visit) {
    const int row_a = std::max(first, region.row_a), row_b = std::min(end, region.row_b);
    const int block_rows = image.mask == nullptr ? std::max(row_b - row_a, 1) : canny_mask_block_rows;
    for (const Strip& strip : classic_strips(plan, image.cols)) {
        PlainRows<T> plain;
        for (int top = row_a; top < row_b; top += block_rows)
            visit_block(image, plan, region, strip, top, std::min(top + block_rows, row_b), lookahead, isa, plain,
                        visit);
    }
}

}  // namespace

std::vector<Strip> classic_strips(const ClassicPlan& plan, int cols) {
    return canny_strips(cols, plan.strip_width > 0 ? plan.strip_width : canny_strip_width);
}

template <typename T>
void classic_classes(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region, float low, float high,
                     std::uint8_t* map, std::ptrdiff_t map_stride, int first, int end, simd::Isa isa) {
    for_each_candidate_row(image, plan, region, first, end, 1, isa,
                           [&](int i, const ClassicRows<T>& rows, const std::uint8_t* inner, int from, int to, int g0) {
                               // Index n below is column g0 + 1 + n (the rows' index n + 1): no
                               // pointer then points before the map's first column.
                               std::uint8_t* out = map + std::ptrdiff_t(i) * map_stride + (g0 + 1);
                               const float* m = rows.m(i) + 1;
                               const float *up = rows.m(i - 1) + 1, *down = rows.m(i + 1) + 1;
                               const float *gx = rows.gx(i) + 1, *gy = rows.gy(i) + 1;
                               const std::uint8_t* in_mask = inner == nullptr ? nullptr : inner + 1;
                               simd::run_lanes<16>(isa, [&](auto lanes) KESTRIX_KERNEL {
                                   using Kernels = Rows<lanes>;
                                   if (in_mask == nullptr)
                                       Kernels::template classes_row<lanes, false>(up, m, down, gx, gy, in_mask, out,
                                                                                   from - 1, to - 1, low, high);
                                   else
                                       Kernels::template classes_row<lanes, true>(up, m, down, gx, gy, in_mask, out,
                                                                                  from - 1, to - 1, low, high);
                               });
                           });
}

template <typename T>
void classic_band(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region, float low, float high,
                  std::uint8_t* map, std::ptrdiff_t map_stride, int first, int end, simd::Isa isa,
                  PendingPixels& pending) {
    classic_classes(image, plan, region, low, high, map, map_stride, first, end, isa);
    flood_band(map, map_stride, image.cols, first, end, first > 0, end < image.rows, isa, pending);
}

namespace {

// The magnitudes of the pixels of rows [first, end) that may be edges, a run of a row's at
// a time, as strip_row_magnitudes gives them: visit(m, inner, count).
template <typename T, typename Visit>
void candidate_magnitudes(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region, int first,
                          int end, simd::Isa isa, Visit visit) {
    for_each_candidate_row(image, plan, region, first, end, 0, isa,
                           [&](int i, const ClassicRows<T>& rows, const std::uint8_t* inner, int from, int to, int) {
                               visit(rows.m(i) + from, inner == nullptr ? nullptr : inner + from, to - from);
                           });
}

}  // namespace

template <typename T>
void strip_row_magnitudes(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region,
                          const Strip& strip, const std::vector<int>& rows, simd::Isa isa,
                          const std::function<void(int, const float*, const std::uint8_t*, int)>& visit) {
    const ClassicRegion columns{region.row_a, region.row_b, std::max(region.col_a, strip.first),
                                std::min(region.col_b, strip.end)};
    if (columns.col_a >= columns.col_b || rows.empty()) return;
    if (image.mask != nullptr) {
        for (int row : rows)
            candidate_magnitudes(image, plan, columns, row, row + 1, isa,
                                 [&](const float* m, const std::uint8_t* inner, int n) { visit(row, m, inner, n); });
        return;
    }
    const int g0 = strip.first - 1;
    ClassicRows<T> made(image, plan, g0, strip.end + 1, rows.front(), isa);
    for (int row : rows) {
        made.restart(row);
        made.advance_to(row);
        visit(row, made.m(row) + (columns.col_a - g0), nullptr, columns.col_b - columns.col_a);
    }
}

template <typename T>
void magnitude_counts(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region, int first, int end,
                      const std::vector<int>& bins, std::uint32_t* counts, simd::Isa isa) {
    candidate_magnitudes(image, plan, region, first, end, isa, [&](const float* m, const std::uint8_t* inner, int n) {
        for (int g = 0; g < n; ++g) {
            if (!is_candidate(m, inner, g)) continue;
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(m[g]);
            if (bins.empty()) {
                ++counts[bits >> 16];
                continue;
            }
            for (std::size_t t = 0; t < bins.size(); ++t)
                if (int(bits >> 16) == bins[t]) ++counts[t * 65536 + (bits & 0xffffu)];
        }
    });
}

template <typename T>
void kept_magnitudes(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region, int first, int end,
                     float* values, simd::Isa isa) {
    // Without a mask and a frame the runs below cover every value; otherwise those they
    // leave out must read as no candidate.
    const bool whole = image.mask == nullptr && region.row_a == 0 && region.col_a == 0 &&
                       region.row_b == image.rows && region.col_b == image.cols;
    if (!whole)
        std::fill(values + std::ptrdiff_t(first) * image.cols, values + std::ptrdiff_t(end) * image.cols,
                  std::bit_cast<float>(tensor::canonical_nan_bits));
    for_each_candidate_row(image, plan, region, first, end, 1, isa,
                           [&](int i, const ClassicRows<T>& rows, const std::uint8_t* inner, int from, int to, int g0) {
                               const std::ptrdiff_t start = std::ptrdiff_t(i) * image.cols + g0;
                               const float *up = rows.m(i - 1), *m = rows.m(i), *down = rows.m(i + 1);
                               const float *gx = rows.gx(i), *gy = rows.gy(i);
                               float run[canny_strip_width];
                               for (int a = from; a < to; a += canny_strip_width) {
                                   const int n = std::min(canny_strip_width, to - a);
                                   const std::uint8_t* in_mask = inner == nullptr ? nullptr : inner + a;
                                   simd::run_lanes<16>(isa, [&](auto lanes) KESTRIX_KERNEL {
                                       using Kernels = Rows<lanes>;
                                       if (in_mask == nullptr)
                                           Kernels::template kept_row<lanes, false>(up + a, m + a, down + a, gx + a,
                                                                                    gy + a, in_mask, run, 0, n);
                                       else
                                           Kernels::template kept_row<lanes, true>(up + a, m + a, down + a, gx + a,
                                                                                   gy + a, in_mask, run, 0, n);
                                       stream_floats<lanes>(values + start + a, run, n);
                                   });
                               }
                           });
    // Streaming stores are not ordered with the others: the fence makes them seen before
    // whatever this thread writes next, such as the pool's word that the band is done.
    _mm_sfence();
}

void classify_kept(const float* values, int cols, const ClassicRegion& region, float low, float high,
                   std::uint8_t* map, std::ptrdiff_t map_stride, int first, int end, simd::Isa isa) {
    const int col_a = region.col_a, col_b = region.col_b;
    for (int i = std::max(first, region.row_a); i < std::min(end, region.row_b); ++i) {
        const float* in = values + std::ptrdiff_t(i) * cols;
        std::uint8_t* out = map + std::ptrdiff_t(i) * map_stride;
        simd::run(isa, [&]() KESTRIX_KERNEL { classify_row(in, out, col_a, col_b, low, high); });
    }
}

void count_kept_high_halves(const float* values, int cols, int first, int end, std::uint32_t* counts, simd::Isa isa) {
    for (int i = first; i < end; ++i)
        simd::run(isa, [&]() KESTRIX_KERNEL { count_high_halves(values + std::ptrdiff_t(i) * cols, 0, cols, counts); });
}

void append_between(const float* values, std::size_t count, float least, float most, std::vector<float>& list,
                    simd::Isa isa) {
    simd::run_lanes<16>(isa, [&](auto lanes) KESTRIX_KERNEL {
        Rows<lanes>::template between<lanes>(values, count, least, most, list);
    });
}

template <typename T>
void classify_in_windows(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region,
                         ThresholdWindows windows, std::uint8_t* map, std::ptrdiff_t map_stride, int first, int end,
                         WindowTally& tally, simd::Isa isa) {
    for_each_candidate_row(image, plan, region, first, end, 1, isa,
                           [&](int i, const ClassicRows<T>& rows, const std::uint8_t* inner, int from, int to, int g0) {
                               const std::ptrdiff_t start = std::ptrdiff_t(i) * map_stride + g0;
                               const float *up = rows.m(i - 1), *m = rows.m(i), *down = rows.m(i + 1);
                               const float *gx = rows.gx(i), *gy = rows.gy(i);
                               for (int a = from; a < to; a += canny_strip_width) {
                                   const int b = std::min(a + canny_strip_width, to);
                                   simd::run_lanes<16>(isa, [&](auto lanes) KESTRIX_KERNEL {
                                       using Kernels = Rows<lanes>;
                                       constexpr bool nan = std::is_floating_point_v<T>;
                                       if (inner == nullptr)
                                           Kernels::template windows_row<lanes, false, nan>(
                                               up, m, down, gx, gy, inner, map + start, a, b, windows, tally, start);
                                       else
                                           Kernels::template windows_row<lanes, true, nan>(
                                               up, m, down, gx, gy, inner, map + start, a, b, windows, tally, start);
                                   });
                               }
                           });
}

void settle_open(const std::vector<OpenPixel>& open, Thresholds thresholds, std::uint8_t* map) {
    for (const OpenPixel& p : open) map[p.at] = strict_code(p.value, thresholds.low, thresholds.high);
}

template class ClassicRows<std::uint8_t>;
template class ClassicRows<std::uint16_t>;
template class ClassicRows<float>;

#define KESTRIX_CLASSIC_BANDS(T)                                                                                \
    template void classic_band(CannyImage<T>, const ClassicPlan&, const ClassicRegion&, float, float,           \
                               std::uint8_t*, std::ptrdiff_t, int, int, simd::Isa, PendingPixels&);             \
    template void classic_classes(CannyImage<T>, const ClassicPlan&, const ClassicRegion&, float, float,        \
                                  std::uint8_t*, std::ptrdiff_t, int, int, simd::Isa);                          \
    template void strip_row_magnitudes(CannyImage<T>, const ClassicPlan&, const ClassicRegion&, const Strip&,   \
                                       const std::vector<int>&, simd::Isa,                                      \
                                       const std::function<void(int, const float*, const std::uint8_t*, int)>&); \
    template void magnitude_counts(CannyImage<T>, const ClassicPlan&, const ClassicRegion&, int, int,           \
                                   const std::vector<int>&, std::uint32_t*, simd::Isa);                         \
    template void kept_magnitudes(CannyImage<T>, const ClassicPlan&, const ClassicRegion&, int, int, float*,    \
                                  simd::Isa);                                                                   \
    template void classify_in_windows(CannyImage<T>, const ClassicPlan&, const ClassicRegion&, ThresholdWindows,  \
                                      std::uint8_t*, std::ptrdiff_t, int, int, WindowTally&, simd::Isa);
KESTRIX_CLASSIC_BANDS(std::uint8_t)
KESTRIX_CLASSIC_BANDS(std::uint16_t)
KESTRIX_CLASSIC_BANDS(float)
#undef KESTRIX_CLASSIC_BANDS

}  // namespace vision::detail
