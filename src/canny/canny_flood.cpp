#include "canny/canny_flood.hpp"

#include <algorithm>
#include <bit>

#include "tensor/parallel.hpp"

namespace vision::detail {

namespace {

// A pixel waiting on the growth across the meetings: its band, its row there, its column.
struct Waiting {
    std::size_t band;
    int row, col;
};

// Takes the pending pixel at (row, col) of a band for an edge if it is still pending,
// noting it in `ends` (the band's first row in row 0, its last in row 1) if given.
bool take(PendingPixels& band, int row, int col, std::uint8_t* map, std::ptrdiff_t stride, BitRows* ends) {
    std::uint64_t& word = band.bits->row(row)[col / 64];
    const std::uint64_t bit = std::uint64_t{1} << (col % 64);
    if ((word & bit) == 0) return false;
    word &= ~bit;
    map[std::ptrdiff_t(band.first + row) * stride + col] = code_final_edge;
    if (ends != nullptr) {
        if (row == 0) ends->row(0)[col / 64] |= bit;
        if (row == band.bits->rows() - 1) ends->row(1)[col / 64] |= bit;
    }
    return true;
}

// Pushes the pending pixels of `band`'s row `row` beside (in or next to their columns)
// the set bits of `beside` (a row of bits), each taken for an edge.
void take_beside(std::vector<PendingPixels>& pending, std::size_t band, int row, const std::uint64_t* beside,
                 std::uint8_t* map, std::ptrdiff_t stride, int cols, BitRows* ends, std::vector<Waiting>& stack) {
    for (int w = 0; w < pending[band].bits->words(); ++w)
        for (std::uint64_t b = beside[w]; b != 0; b &= b - 1) {
            const int col = 64 * w + std::countr_zero(b);
            for (int x = std::max(col - 1, 0); x <= std::min(col + 1, cols - 1); ++x)
                if (take(pending[band], row, x, map, stride, ends)) stack.push_back({band, row, x});
        }
}

// Grows from the pixels on `stack` through pending pixels, last in, first out, each taken
// for an edge as it is pushed: across the meetings into every band, or, with `ends`, only
// in the band of those pixels, noting in `ends` what it takes in that band's first and
// last rows.
void grow_across(std::vector<PendingPixels>& pending, std::vector<Waiting>& stack, std::uint8_t* map,
                 std::ptrdiff_t stride, int cols, BitRows* ends) {
    const std::size_t count = pending.size();
    while (!stack.empty()) {
        const Waiting at = stack.back();
        stack.pop_back();
        for (int dy = -1; dy <= 1; ++dy) {
            std::size_t band = at.band;
            int row = at.row + dy;
            if (row < 0) {
                if (ends != nullptr || band == 0) continue;
                --band;
                row = pending[band].bits->rows() - 1;
            } else if (row == pending[band].bits->rows()) {
                if (ends != nullptr || band + 1 == count) continue;
                ++band;
                row = 0;
            }
            for (int x = std::max(at.col - 1, 0); x <= std::min(at.col + 1, cols - 1); ++x)
                if (take(pending[band], row, x, map, stride, ends)) stack.push_back({band, row, x});
        }
    }
}

}  // namespace

std::vector<int> canny_bands(int rows, int threads) {
    constexpr int shortest = 64;
    const int most = threads <= 1 ? 1 : std::max(1, rows / shortest);
    int count = int(std::min(std::int64_t{most}, 3 * std::int64_t{std::max(threads, 1)}));
    // A count just past a multiple of the threads leaves one thread a band more than the
    // others to finish alone (16 bands on 15 threads take as long as 30): round it down.
    if (count > threads) count -= count % threads;
    std::vector<int> starts(std::size_t(count) + 1);
    for (int k = 0; k <= count; ++k) starts[std::size_t(k)] = int(std::int64_t{rows} * k / count);
    return starts;
}

void flood_band(std::uint8_t* map, std::ptrdiff_t stride, int cols, int first, int end, bool meets_above,
                bool meets_below, simd::Isa isa, PendingPixels& pending) {
    const int rows = end - first;
    // A few sweeps a row: enough for the paths of photographs, which seldom turn back, and
    // for short bands some more.
    const std::size_t budget = 8 * std::size_t(rows) + 512;
    BitRows open(rows, cols), reached(rows, cols);
    read_codes(map, stride, cols, first, code_weak, code_edge, open, reached, isa);
    for (int r = 0; r < rows; ++r)
        for (int w = 0; w < open.words(); ++w) open.row(r)[w] |= reached.row(r)[w];
    grow_bits(open, reached, budget, isa);
    write_codes(map, stride, cols, first, reached, code_final_edge, isa);
    if (!meets_above && !meets_below) return;
    pending.edges = std::make_unique<BitRows>(2, cols);
    std::copy_n(reached.row(0), reached.words(), pending.edges->row(0));
    std::copy_n(reached.row(rows - 1), reached.words(), pending.edges->row(1));
    // The weak pixels that no edge reached, the pending ones among them those joined to a
    // meeting row: most often a few hundred, grown pixel by pixel.
    for (int r = 0; r < rows; ++r)
        for (int w = 0; w < open.words(); ++w) open.row(r)[w] &= ~reached.row(r)[w];
    auto held = std::make_unique<BitRows>(rows, cols);
    held->clear();
    if (meets_above) std::copy_n(open.row(0), open.words(), held->row(0));
    if (meets_below) std::copy_n(open.row(rows - 1), open.words(), held->row(rows - 1));
    grow_by_pixels(open, *held);
    pending.first = first;
    pending.bits = std::move(held);
}

void flood_across(std::uint8_t* map, std::ptrdiff_t stride, int cols, std::vector<PendingPixels>& pending,
                  int threads) {
    const std::size_t count = pending.size();
    if (count < 2) return;
    // First every band at once, from the edges of its neighbours' rows beside it through its
    // own pending pixels: what it takes in its first and last rows it notes for the second
    // step. (On one thread the growth spent most of its time waiting on the lines of pending
    // bits that other cores had written, 0.35 ms of a 12 MP call on 15 threads.)
    std::vector<BitRows> ends;
    for (std::size_t k = 0; k < count; ++k) {
        ends.emplace_back(2, cols);
        ends.back().clear();
    }
    parallel::for_each_task(int(count), threads, [&](int t) {
        const auto k = std::size_t(t);
        std::vector<Waiting> stack;
        const int last = pending[k].bits->rows() - 1;
        if (k > 0) take_beside(pending, k, 0, pending[k - 1].edges->row(1), map, stride, cols, &ends[k], stack);
        if (k + 1 < count)
            take_beside(pending, k, last, pending[k + 1].edges->row(0), map, stride, cols, &ends[k], stack);
        grow_across(pending, stack, map, stride, cols, &ends[k]);
    });
    // Then from what the bands took beside each meeting, through the pending pixels of every
    // band: most often nothing.
    std::vector<Waiting> stack;
    for (std::size_t k = 1; k < count; ++k) {
        take_beside(pending, k, 0, ends[k - 1].row(1), map, stride, cols, nullptr, stack);
        take_beside(pending, k - 1, pending[k - 1].bits->rows() - 1, ends[k].row(0), map, stride, cols, nullptr,
                    stack);
    }
    grow_across(pending, stack, map, stride, cols, nullptr);
}

}  // namespace vision::detail
