#include "vision/canny_flood.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace vision::detail {

static_assert(code_weak + 1 == code_edge, "the flood promotes a weak pixel by adding its weak bit");

namespace {

// flags[j] nonzero exactly for the edge pixels of the row at `mid` that border a weak
// pixel (`up` and `down` are the rows around it, or a row of nothing).
KESTRIX_INLINE void mark_seeds(const std::uint8_t* __restrict up, const std::uint8_t* __restrict mid,
                               const std::uint8_t* __restrict down, std::uint8_t* __restrict flags, int cols) {
    for (int j = 1; j < cols - 1; ++j) {
        const unsigned around =
            up[j - 1] | up[j] | up[j + 1] | mid[j - 1] | mid[j + 1] | down[j - 1] | down[j] | down[j + 1];
        flags[j] = static_cast<std::uint8_t>(mid[j] & (around << 1) & code_edge);
    }
}

// Last-in, first-out growth from the edge pixel at `seed`, touching only the positions
// in [lowest, past): a weak neighbour becomes an edge pixel as it is pushed, so nothing is
// pushed twice, and the stack stays as short as the deepest path. The three neighbours in
// a row are handled without a branch: adding the weak bit promotes exactly the weak ones,
// and the stack keeps exactly those.
template <typename Index>
void grow(std::uint8_t* map, std::ptrdiff_t stride, std::ptrdiff_t lowest, std::ptrdiff_t past, std::ptrdiff_t seed,
          std::vector<Index>& stack) {
    std::size_t top = 0;
    std::ptrdiff_t p = seed;
    for (;;) {
        if (stack.size() < top + 9) stack.resize(2 * stack.size() + 64);
        for (std::ptrdiff_t row = p - stride - 1; row <= p + stride - 1; row += stride) {
            if (row < lowest || row >= past) continue;
            for (std::ptrdiff_t at = row; at < row + 3; ++at) {
                const std::uint8_t code = map[at], weak = code & code_weak;
                map[at] = static_cast<std::uint8_t>(code + weak);
                stack[top] = static_cast<Index>(at);
                top += weak;
            }
        }
        if (top == 0) return;
        p = static_cast<std::ptrdiff_t>(stack[--top]);
    }
}

// Grows from every edge pixel of map rows `rows` that borders a weak pixel, looking at
// the neighbours in rows [seen_first, seen_end) only and touching only rows [lowest,
// past). The seeds are rare: their flags are looked at 64 at a time and only the set ones
// one by one.
template <typename Index>
void seed_and_grow(std::uint8_t* map, std::ptrdiff_t stride, int cols, const std::vector<int>& rows, int seen_first,
                   int seen_end, int lowest, int past, simd::Isa isa) {
    const std::unique_ptr<std::uint8_t[]> flags(new std::uint8_t[(std::size_t(cols) + 63) / 64 * 64]());
    const std::unique_ptr<std::uint8_t[]> nothing(new std::uint8_t[std::size_t(cols)]());
    std::vector<Index> stack;
    for (int r : rows) {
        const std::uint8_t* mid = map + r * stride;
        const std::uint8_t* up = r - 1 >= seen_first ? mid - stride : nothing.get();
        const std::uint8_t* down = r + 1 < seen_end ? mid + stride : nothing.get();
        simd::run(isa, [&]() KESTRIX_KERNEL { mark_seeds(up, mid, down, flags.get(), cols); });
        for (int j = 0; j < cols; j += 64) {
            std::uint64_t words[8];
            std::memcpy(words, flags.get() + j, sizeof words);
            std::uint64_t any = 0;
            for (std::uint64_t word : words) any |= word;
            if (any == 0) continue;
            for (int w = 0; w < 8; ++w)
                for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
                    grow(map, stride, lowest * stride, past * stride,
                         r * stride + j + 8 * w + __builtin_ctzll(bits) / 8, stack);
        }
    }
}

template <typename Index>
void flood_band_as(std::uint8_t* map, std::ptrdiff_t stride, int cols, int first, int end, simd::Isa isa) {
    std::vector<int> rows(std::size_t(end - first));
    for (int r = first; r < end; ++r) rows[std::size_t(r - first)] = r;
    seed_and_grow<Index>(map, stride, cols, rows, first, end, first, end, isa);
}

template <typename Index>
void flood_across_as(std::uint8_t* map, std::ptrdiff_t stride, int cols, int map_rows,
                     const std::vector<int>& meeting_rows, simd::Isa isa) {
    std::vector<int> rows;
    for (int r : meeting_rows) {
        rows.push_back(r - 1);
        rows.push_back(r);
    }
    seed_and_grow<Index>(map, stride, cols, rows, 0, map_rows, 0, map_rows, isa);
}

// Whether positions in a map of `rows` rows fit 32 bits, halving the stack's memory.
bool small_map(std::ptrdiff_t stride, int rows) {
    return stride * rows <= std::ptrdiff_t{std::numeric_limits<std::uint32_t>::max()};
}

}  // namespace

std::vector<int> canny_bands(int rows, int threads) {
    constexpr int shortest = 64;
    const int most = threads <= 1 ? 1 : std::max(1, rows / shortest);
    const int count = std::min(most, 4 * std::max(threads, 1));
    std::vector<int> starts(std::size_t(count) + 1);
    for (int k = 0; k <= count; ++k) starts[std::size_t(k)] = int(std::int64_t{rows} * k / count);
    return starts;
}

void flood_band(std::uint8_t* map, std::ptrdiff_t stride, int cols, int first, int end, simd::Isa isa) {
    if (small_map(stride, end))
        flood_band_as<std::uint32_t>(map, stride, cols, first, end, isa);
    else
        flood_band_as<std::size_t>(map, stride, cols, first, end, isa);
}

void flood_across(std::uint8_t* map, std::ptrdiff_t stride, int cols, int map_rows,
                  const std::vector<int>& meeting_rows, simd::Isa isa) {
    if (meeting_rows.empty()) return;
    if (small_map(stride, map_rows))
        flood_across_as<std::uint32_t>(map, stride, cols, map_rows, meeting_rows, isa);
    else
        flood_across_as<std::size_t>(map, stride, cols, map_rows, meeting_rows, isa);
}

void finish_edges(std::uint8_t* map, std::ptrdiff_t stride, int first, int end, simd::Isa isa) {
    simd::run(isa, [&]() KESTRIX_KERNEL {
        std::uint8_t* __restrict p = map + first * stride;
        const std::ptrdiff_t count = (end - first) * stride;
        for (std::ptrdiff_t i = 0; i < count; ++i) p[i] = p[i] == code_edge ? 255 : 0;
    });
}

}  // namespace vision::detail
