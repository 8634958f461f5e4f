#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <utility>

#include "vision/edges.hpp"
#include "vision/image_shape.hpp"

namespace vision {

namespace {

// Pixel classes in a byte map with a one-pixel border of `nothing` around the image, so
// that every pixel of the image has eight neighbours to look at. edge_pixel is the only
// code with bit 1 set, which lets the seed scan test eight pixels at once.
constexpr std::uint8_t nothing = 0, weak_pixel = 1, edge_pixel = 2;
static_assert(weak_pixel + 1 == edge_pixel, "the flood promotes a weak pixel by adding 1");

KESTRIX_INLINE void classify_rows(const float* __restrict in, std::uint8_t* __restrict map, int rows, int cols,
                                  float low, float high) {
    const std::ptrdiff_t stride = std::ptrdiff_t{cols} + 2;
    for (int i = 0; i < rows; ++i) {
        const float* src = in + i * std::ptrdiff_t{cols};
        std::uint8_t* dst = map + (i + 1) * stride + 1;
        for (int j = 0; j < cols; ++j) {
            // Bit arithmetic rather than selects, so that the compiler vectorises it.
            const int is_strong = src[j] >= high, is_weak = (src[j] >= low) & !is_strong;
            dst[j] = static_cast<std::uint8_t>(is_strong * edge_pixel + is_weak * weak_pixel);
        }
    }
}

KESTRIX_INLINE void write_edges(const std::uint8_t* __restrict map, float* __restrict out, int rows, int cols) {
    const std::ptrdiff_t stride = std::ptrdiff_t{cols} + 2;
    for (int i = 0; i < rows; ++i) {
        const std::uint8_t* src = map + (i + 1) * stride + 1;
        float* dst = out + i * std::ptrdiff_t{cols};
        for (int j = 0; j < cols; ++j) dst[j] = src[j] == edge_pixel ? strong : none;
    }
}

// First-in, first-out flood from the edge pixels in row-major order: a weak neighbour
// becomes an edge pixel as it is queued, so nothing is queued twice and the queue needs
// at most one entry per pixel (plus one slot that the branch-free pushes may write and
// not keep). `Index` is the narrowest type that addresses the whole map.
template <typename Index>
void flood(std::uint8_t* map, int rows, int cols) {
    const std::ptrdiff_t stride = std::ptrdiff_t{cols} + 2;
    const std::unique_ptr<Index[]> queue(new Index[std::size_t(rows) * std::size_t(cols) + 1]);
    std::size_t tail = 0;
    const auto push_if = [&](std::ptrdiff_t p, bool keep) {
        queue[tail] = static_cast<Index>(p);
        tail += keep;
    };
    const std::ptrdiff_t neighbours[8] = {-stride - 1, -stride, -stride + 1, -1, 1, stride - 1, stride, stride + 1};
    // Only an edge pixel beside a weak one can grow the edges; the others stay as they are.
    const auto is_seed = [&](std::ptrdiff_t p) {
        bool beside_weak = false;
        for (std::ptrdiff_t offset : neighbours) beside_weak |= map[p + offset] == weak_pixel;
        return map[p] == edge_pixel && beside_weak;
    };
    for (std::ptrdiff_t i = 1; i <= rows; ++i) {
        std::ptrdiff_t p = i * stride + 1;
        const std::ptrdiff_t end = p + cols;
        // Edge pixels are rare: pass over eight bytes at a time while none is among them.
        for (; p + 8 <= end; p += 8) {
            std::uint64_t bytes;
            std::memcpy(&bytes, map + p, sizeof bytes);
            if ((bytes & 0x0202020202020202u) == 0) continue;
            for (std::ptrdiff_t q = p; q < p + 8; ++q) push_if(q, is_seed(q));
        }
        for (; p < end; ++p) push_if(p, is_seed(p));
    }
    for (std::size_t head = 0; head < tail; ++head) {
        const std::ptrdiff_t p = static_cast<std::ptrdiff_t>(queue[head]);
        for (std::ptrdiff_t offset : neighbours) {
            // Weak pixels are met at random: no branch to mispredict.
            const bool weak_neighbour = map[p + offset] == weak_pixel;
            map[p + offset] = static_cast<std::uint8_t>(map[p + offset] + weak_neighbour);
            push_if(p + offset, weak_neighbour);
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
Image hysterisis(const Image& image, float low, float high, simd::Isa isa) {
    require_rank_2(image);
    const int rows = image.dims()[0], cols = image.dims()[1];
    if (rows <= 0 || cols <= 0) return Image(rows, cols);

    const std::size_t map_size = (std::size_t(rows) + 2) * (std::size_t(cols) + 2);
    const std::unique_ptr<std::uint8_t[]> map(new std::uint8_t[map_size]());
    simd::run(isa, [&]() KESTRIX_KERNEL { classify_rows(image.data(), map.get(), rows, cols, low, high); });
    if (map_size <= std::numeric_limits<std::uint32_t>::max())
        flood<std::uint32_t>(map.get(), rows, cols);
    else
        flood<std::size_t>(map.get(), rows, cols);

    Image result = Image::uninitialized(rows, cols);
    simd::run(isa, [&]() KESTRIX_KERNEL { write_edges(map.get(), result.data(), rows, cols); });
    return result;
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
