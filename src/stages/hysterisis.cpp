#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "stages/stages.hpp"
#include "stages/image_shape.hpp"

namespace vision {

namespace {

// Pixel classes in a byte map with a one-pixel border of `nothing` around the image, so
// that every pixel of the image has eight neighbours to look at. Bit 0 marks exactly the
// weak pixels and bit 1 exactly the edge pixels, so the seed test is plain bit arithmetic.
constexpr std::uint8_t nothing = 0, weak_pixel = 1, edge_pixel = 2;
static_assert(weak_pixel + 1 == edge_pixel, "the flood promotes a weak pixel by adding 1");
static_assert(std::endian::native == std::endian::little, "the flood reads the map's bytes as little-endian words");

// Writes the class of each pixel of a row and returns how many are weak or strong.
KESTRIX_INLINE int classify_row(const float* __restrict src, std::uint8_t* __restrict dst, int cols, float low,
                                float high) {
    int marked = 0;
    for (int j = 0; j < cols; ++j) {
        // Sums of comparisons rather than selects, so that the compiler vectorises it:
        // 2 when strong, else 1 when weak, else 0.
        const std::uint8_t is_strong = src[j] >= high, is_marked = is_strong | (src[j] >= low);
        dst[j] = static_cast<std::uint8_t>(is_marked + is_strong);
        marked += is_marked;
    }
    return marked;
}

// Only an edge pixel beside a weak one can grow the edges: flags[j] is nonzero exactly for
// those in the map row at `mid`, whose neighbouring rows are already classified.
KESTRIX_INLINE void mark_seeds(const std::uint8_t* __restrict mid, std::ptrdiff_t stride, std::uint8_t* __restrict flags,
                               int cols) {
    const std::uint8_t* up = mid - stride;
    const std::uint8_t* down = mid + stride;
    for (int j = 0; j < cols; ++j) {
        const unsigned around =
            up[j - 1] | up[j] | up[j + 1] | mid[j - 1] | mid[j + 1] | down[j - 1] | down[j] | down[j + 1];
        flags[j] = static_cast<std::uint8_t>(mid[j] & (around << 1) & edge_pixel);
    }
}

// Classifies the image into the map and collects the seeds in row-major order, one row
// behind the classification so that the rows a seed test reads are fresh in the cache.
// `flags` holds the columns rounded up to 64, the bytes past the last column zero.
// Returns the number of weak and edge pixels.
template <typename Index>
KESTRIX_INLINE std::size_t classify_and_seed(const float* __restrict in, std::uint8_t* __restrict map,
                                             std::uint8_t* __restrict flags, std::vector<Index>& seeds, int rows,
                                             int cols, float low, float high) {
    const std::ptrdiff_t stride = detail::bordered_map(rows, cols).stride;
    std::size_t marked = 0;
    for (std::ptrdiff_t i = 0; i <= rows; ++i) {
        if (i < rows) {
            std::uint8_t* line = map + (i + 1) * stride;
            line[0] = line[cols + 1] = nothing;
            marked += std::size_t(classify_row(in + i * cols, line + 1, cols, low, high));
        }
        if (i == 0) continue;
        const std::ptrdiff_t row = i * stride + 1;
        mark_seeds(map + row, stride, flags, cols);
        // Seeds are rare: 64 flags at a time, and only the set ones looked at.
        for (std::ptrdiff_t j = 0; j < cols; j += 64) {
            std::uint64_t words[8];
            std::memcpy(words, flags + j, sizeof words);
            std::uint64_t any = 0;
            for (std::uint64_t word : words) any |= word;
            if (any == 0) continue;
            for (std::ptrdiff_t w = 0; w < 8; ++w)
                for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
                    seeds.push_back(static_cast<Index>(row + j + 8 * w + __builtin_ctzll(bits) / 8));
        }
    }
    return marked;
}

KESTRIX_INLINE void write_edges(const std::uint8_t* __restrict map, float* __restrict out, int rows, int cols) {
    const std::ptrdiff_t stride = detail::bordered_map(rows, cols).stride;
    for (int i = 0; i < rows; ++i) {
        const std::uint8_t* src = map + (i + 1) * stride + 1;
        float* dst = out + i * std::ptrdiff_t{cols};
        for (int j = 0; j < cols; ++j) dst[j] = src[j] == edge_pixel ? strong : none;
    }
}

// First-in, first-out flood from the seeds: a weak neighbour becomes an edge pixel as it
// is queued, so nothing is queued twice and the queue needs at most one entry per weak or
// edge pixel (plus one slot that the branch-free pushes may write and not keep). `Index`
// is the narrowest type that addresses the whole map.
template <typename Index>
void classify_and_flood(const float* in, std::uint8_t* map, int rows, int cols, float low, float high, simd::Isa isa) {
    const std::ptrdiff_t stride = detail::bordered_map(rows, cols).stride;
    const std::unique_ptr<std::uint8_t[]> flags(new std::uint8_t[(std::size_t(cols) + 63) / 64 * 64]());
    std::vector<Index> seeds;
    std::size_t marked = 0;
    simd::run(isa, [&]() KESTRIX_KERNEL {
        marked = classify_and_seed(in, map, flags.get(), seeds, rows, cols, low, high);
    });
    const std::unique_ptr<Index[]> queue(new Index[marked + 1]);
    std::copy(seeds.begin(), seeds.end(), queue.get());
    std::size_t tail = seeds.size();

    for (std::size_t head = 0; head < tail; ++head) {
        const std::ptrdiff_t p = static_cast<std::ptrdiff_t>(queue[head]);
        // The three neighbours in each row at once, as the low three bytes of a four-byte
        // word: adding the weak bits turns exactly the weak pixels into edge pixels, and
        // the fourth byte is written back as it was read. No branch to mispredict.
        for (int dy = -1; dy <= 1; ++dy) {
            const std::ptrdiff_t row = p + dy * stride - 1;
            std::uint32_t word;
            std::memcpy(&word, map + row, sizeof word);
            const std::uint32_t weak = word & 0x010101u;
            word += weak;
            std::memcpy(map + row, &word, sizeof word);
            for (int b = 0; b < 3; ++b) {
                queue[tail] = static_cast<Index>(row + b);
                tail += (weak >> (8 * b)) & 1;
            }
        }
    }
}

}  // namespace

Image hysterisis(const Image& image, float low, float high) {
    return detail::hysterisis(image, low, high, simd::best_isa());
}

namespace detail {

// The same outcome as the definition: which pixels a flood reaches does not depend on
// the order in which it visits them.
Image hysterisis(ImageView image, float low, float high, simd::Isa isa) {
    const int rows = image.rows, cols = image.cols;
    if (rows <= 0 || cols <= 0) return Image(rows, cols);
    // First, so that a view too large for a tensor is refused before any work.
    Image result = Image::uninitialized(rows, cols);

    // One spare byte after the bottom border: the flood reads four bytes from the last
    // pixel's lower left neighbour on.
    const BorderedMap layout = bordered_map(rows, cols);
    const std::unique_ptr<std::uint8_t[]> map(new std::uint8_t[layout.size + 1]);
    // The classification writes every row between; the top and bottom borders (and the
    // spare byte) are cleared here.
    std::fill_n(map.get(), layout.stride, nothing);
    std::fill_n(map.get() + layout.size - std::size_t(layout.stride), layout.stride + 1, nothing);
    if (layout.size <= std::numeric_limits<std::uint32_t>::max())
        classify_and_flood<std::uint32_t>(image.data, map.get(), rows, cols, low, high, isa);
    else
        classify_and_flood<std::size_t>(image.data, map.get(), rows, cols, low, high, isa);

    simd::run(isa, [&]() KESTRIX_KERNEL { write_edges(map.get(), result.data(), rows, cols); });
    return result;
}

Image hysterisis(const Image& image, float low, float high, simd::Isa isa) {
    return hysterisis(checked_view(image), low, high, isa);
}

}  // namespace detail

namespace reference {

Image hysterisis(const Image& image, float low, float high) {
    // The strong pixels seed the queue in row-major order. A weak pixel is promoted to
    // strong as it is queued, so no pixel is ever queued twice.
    Image classes = reference::double_threshold(image, low, high);
    const int rows = image.dims()[0], cols = image.dims()[1];
    std::deque<std::pair<int, int>> queue;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (classes.element(i, j) == strong) queue.emplace_back(i, j);

    Image result(rows, cols);
    while (!queue.empty()) {
        const auto [i, j] = queue.front();
        queue.pop_front();
        result.element(i, j) = strong;
        for (int di = -1; di <= 1; ++di)
            for (int dj = -1; dj <= 1; ++dj) {
                const int m = i + di, n = j + dj;
                if ((di == 0 && dj == 0) || m < 0 || m >= rows || n < 0 || n >= cols) continue;
                if (classes.element(m, n) == weak) {
                    classes.element(m, n) = strong;
                    queue.emplace_back(m, n);
                }
            }
    }
    return result;
}

}  // namespace reference

}  // namespace vision
