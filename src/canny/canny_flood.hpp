// The last steps of the fused detector, on a class map kept in the output itself. Each
// band of rows classifies its pixels into the output (nothing, weak, edge) and grows its
// edges through its own weak pixels, on bits of its rows (canny_flood_bits.hpp). Only the
// weak pixels joined through weak pixels of the band to a row where it meets another band
// can still become edges: the band keeps them as pending bits and writes its final 0 / 255
// everywhere while the rows are in the cache. Once every band is done, the growth goes on
// from the edges on either side of each meeting through the pending bits, and writes 255
// where it reaches.
//
// Which weak pixels the growth reaches does not depend on the order it visits them in: a
// weak pixel that a band's flood misses but an edge reaches lies on a path that enters
// its band through a meeting row and stays in the band's weak pixels from there, so it is
// pending, and so is every other pixel of that path that its own band's flood missed.
//
// The map is the output array itself (`stride` bytes a row): the growth looks at the
// neighbours of a pixel inside its columns and the rows it is given, never beyond.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "canny/canny_flood_bits.hpp"
#include "tensor/simd.hpp"

namespace vision::detail {

inline constexpr std::uint8_t code_nothing = 0, code_weak = 1, code_edge = 2, code_final_edge = 255;

// The class code of a kept value: edge when >= high, weak when >= low, else nothing.
KESTRIX_INLINE std::uint8_t class_code(float v, float low, float high) {
    // Sums of comparisons rather than selects, so that loops of it vectorise.
    const std::uint8_t is_edge = v >= high, is_marked = is_edge | (v >= low);
    return static_cast<std::uint8_t>(is_marked + is_edge);
}

// The first row of each band of the rows of m and, last, the row past the final band.
// One band for one thread; otherwise up to three per thread, so that a thread that ends
// early takes another, each at least 64 rows tall (a band recomputes a few rows of its
// neighbours, and a short one would waste them), and a whole number of bands per thread
// when there are more bands than threads.
std::vector<int> canny_bands(int rows, int threads);

// Rows [first, end) of band k of such bands.
inline std::pair<int, int> band(const std::vector<int>& bands, int k) {
    return {bands[std::size_t(k)], bands[std::size_t(k) + 1]};
}

// The weak pixels that a band's flood left pending, for flood_across: one bit a pixel of
// the band's rows, from map row `first`, and the band's edges in its first row (row 0 of
// `edges`) and its last (row 1); none where the band meets no other. The map holds 0 at
// the pending pixels meanwhile.
struct PendingPixels {
    int first = 0;
    std::unique_ptr<BitRows> bits, edges;
};

// Promotes to edge every weak pixel of map rows [first, end) that an edge pixel of those
// rows reaches through weak pixels of those rows, and writes 255 at edges and 0 elsewhere;
// notes as pending in `pending` the weak pixels not reached that are joined through weak
// pixels of those rows to the first row (when `meets_above`) or the last (when
// `meets_below`). Reads and writes no other row, so bands may run at once.
void flood_band(std::uint8_t* map, std::ptrdiff_t stride, int cols, int first, int end, bool meets_above,
                bool meets_below, simd::Isa isa, PendingPixels& pending);

// After flood_band on every band of a map, the bands in order and each meeting the next:
// grows the edges on either side of each meeting through the pending pixels of every
// band, on up to `threads` threads, and writes 255 at those it reaches (taking them out of
// `pending`).
void flood_across(std::uint8_t* map, std::ptrdiff_t stride, int cols, std::vector<PendingPixels>& pending,
                  int threads);

}  // namespace vision::detail
