// The last steps of the fused detector, on a class map kept in the output itself: each
// band of rows classifies its pixels into the output (nothing, weak, edge), grows its
// edges through its own weak pixels, and once every band is done the growth is carried
// across the rows where bands meet; then the codes become the 0 / 255 edge map.
//
// Which weak pixels the growth reaches does not depend on the order it visits them in:
// a weak pixel that a band's flood misses but an edge reaches lies on a path that leaves
// the band, and that path crosses a meeting row where an edge pixel already borders it.
//
// The map is the output array (`stride` bytes a row); its border, at least one pixel
// wide, stays `nothing`, so every classified pixel has eight neighbours to look at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tensor/simd.hpp"

namespace vision::detail {

inline constexpr std::uint8_t code_nothing = 0, code_weak = 1, code_edge = 2;

// The class code of a kept value: edge when >= high, weak when >= low, else nothing.
KESTRIX_INLINE std::uint8_t class_code(float v, float low, float high) {
    // Sums of comparisons rather than selects, so that loops of it vectorise.
    const std::uint8_t is_edge = v >= high, is_marked = is_edge | (v >= low);
    return static_cast<std::uint8_t>(is_marked + is_edge);
}

// The first row of each band of the rows of m and, last, the row past the final band.
// One band for one thread; otherwise about four per thread, each at least 64 rows tall
// (a band recomputes a few rows of its neighbours, and a short one would waste them).
std::vector<int> canny_bands(int rows, int threads);

// Promotes to edge every weak pixel of map rows [first, end) that an edge pixel of those
// rows reaches through weak pixels of those rows. Reads and writes no other row, so bands
// may run at once.
void flood_band(std::uint8_t* map, std::ptrdiff_t stride, int cols, int first, int end, simd::Isa isa);

// After flood_band on every band: continues the growth from the rows on both sides of
// each band start in `meeting_rows` over the whole map.
void flood_across(std::uint8_t* map, std::ptrdiff_t stride, int cols, int map_rows, const std::vector<int>& meeting_rows,
                  simd::Isa isa);

// Rows [first, end): 255 where the code is edge, 0 elsewhere.
void finish_edges(std::uint8_t* map, std::ptrdiff_t stride, int first, int end, simd::Isa isa);

}  // namespace vision::detail
