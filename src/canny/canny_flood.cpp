#include "canny/canny_flood.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "canny/canny_flood_bits.hpp"
#include "tensor/parallel.hpp"

namespace vision::detail {

namespace {

// Whether pixel j of the row at `mid` holds `seed` beside a pixel that holds `target`
// (`up` and `down` are the rows around it, or a row of nothing), looking only at the
// columns of [0, cols).
KESTRIX_INLINE bool is_seed(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down, int j,
                            int cols, std::uint8_t seed, std::uint8_t target) {
    bool around = (up[j] == target) | (down[j] == target);
    for (int n = std::max(j - 1, 0); n <= std::min(j + 1, cols - 1); ++n)
        if (n != j) around |= (up[n] == target) | (mid[n] == target) | (down[n] == target);
    return mid[j] == seed && around;
}

// flags[j] = is_seed(..., j, ...) for the whole row: the inner columns without a branch,
// so that the loop vectorises, then the first and the last.
KESTRIX_INLINE void mark_seeds(const std::uint8_t* __restrict up, const std::uint8_t* __restrict mid,
                               const std::uint8_t* __restrict down, std::uint8_t* __restrict flags, int cols,
                               std::uint8_t seed, std::uint8_t target) {
    for (int j = 1; j < cols - 1; ++j) {
        const bool around = (up[j - 1] == target) | (up[j] == target) | (up[j + 1] == target) |
                            (mid[j - 1] == target) | (mid[j + 1] == target) | (down[j - 1] == target) |
                            (down[j] == target) | (down[j + 1] == target);
        flags[j] = static_cast<std::uint8_t>((mid[j] == seed) & around);
    }
    flags[0] = is_seed(up, mid, down, 0, cols, seed, target);
    flags[cols - 1] = is_seed(up, mid, down, cols - 1, cols, seed, target);
}

// What a growth turns into what: pixels holding `from` that it reaches become `to`.
struct Change {
    std::uint8_t from, to;
};

// A pixel waiting on the growth's stack, with its column.
template <typename Index>
struct Pushed {
    Index at;
    int col;
};

// Last-in, first-out growth from the pixel at `seed` (column `seed_col`) through the
// pixels holding change.from, touching only the rows from `lowest` (a position) up to
// `past` and the columns [0, cols): each becomes change.to as it is pushed, so nothing is
// pushed twice, and the stack stays as short as the deepest path. The neighbours that
// hold change.from are found as a 9-bit mask without a branch, a neighbour beyond the
// first or last column never counting, and only those are visited: most pixels of an
// edge have one or none.
template <typename Index>
void grow(std::uint8_t* map, std::ptrdiff_t stride, int cols, std::ptrdiff_t lowest, std::ptrdiff_t past,
          std::ptrdiff_t seed, int seed_col, Change change, std::vector<Pushed<Index>>& stack,
          PendingPixels* noted) {
    // Neighbour n of the 9-bit mask lies `offset[n]` positions and across_of[n] columns away.
    static constexpr int across_of[9] = {-1, 0, 1, -1, 0, 1, -1, 0, 1};
    const std::ptrdiff_t offset[9] = {-stride - 1, -stride, -stride + 1, -1, 0, 1, stride - 1, stride, stride + 1};
    // Positions whose rows above and below both lie in the rows touched.
    const std::ptrdiff_t inner_first = lowest + stride, inner_past = past - stride;
    std::size_t top = 0;
    std::ptrdiff_t p = seed;
    int col = seed_col;
    for (;;) {
        if (stack.size() < top + 9) stack.resize(2 * stack.size() + 64);
        const bool has_left = col > 0, has_right = col + 1 < cols;
        unsigned hits = 0;
        if (has_left && has_right && p >= inner_first && p < inner_past) {
            // Most pixels: every neighbour lies inside, and no test is needed.
            const std::uint8_t* q = map + p;
            for (int n = 0; n < 9; ++n) hits |= unsigned(q[offset[n]] == change.from) << n;
        } else {
            for (int i = 0; i < 3; ++i) {
                const std::ptrdiff_t centre = p + (i - 1) * stride;
                if (centre < lowest || centre >= past) continue;
                const std::uint8_t* q = map + centre;
                const unsigned left = has_left & (q[has_left ? -1 : 0] == change.from);
                const unsigned right = has_right & (q[has_right ? 1 : 0] == change.from);
                hits |= (left | unsigned(q[0] == change.from) << 1 | right << 2) << (3 * i);
            }
        }
        for (; hits != 0; hits &= hits - 1) {
            const int bit = __builtin_ctz(hits);
            const int across = across_of[bit];
            const std::ptrdiff_t at = p + offset[bit];
            map[at] = change.to;
            if (noted != nullptr) noted->note(at);
            stack[top++] = {static_cast<Index>(at), col + across};
        }
        if (top == 0) return;
        --top;
        p = static_cast<std::ptrdiff_t>(stack[top].at);
        col = stack[top].col;
    }
}

// Grows from every pixel of map rows `rows` that holds `seed` beside a pixel holding
// change.from (with change.from == seed: from every such pixel, which becomes change.to
// first), looking at the neighbours in rows [seen_first, seen_end) only and touching only
// rows [lowest, past); every pixel changed is noted in `noted` unless it is null. Seeds
// are rare: their flags are looked at 64 at a time and only the set ones one by one.
template <typename Index>
void seed_and_grow(std::uint8_t* map, std::ptrdiff_t stride, int cols, const std::vector<int>& rows, int seen_first,
                   int seen_end, int lowest, int past, std::uint8_t seed, Change change, simd::Isa isa,
                   PendingPixels* noted) {
    const std::unique_ptr<std::uint8_t[]> flags(new std::uint8_t[(std::size_t(cols) + 63) / 64 * 64]());
    const std::unique_ptr<std::uint8_t[]> nothing(new std::uint8_t[std::size_t(cols)]());
    std::vector<Pushed<Index>> stack;
    const bool self = seed == change.from;
    for (int r : rows) {
        std::uint8_t* mid = map + r * stride;
        const std::uint8_t* up = r - 1 >= seen_first ? mid - stride : nothing.get();
        const std::uint8_t* down = r + 1 < seen_end ? mid + stride : nothing.get();
        if (self) {
            simd::run(isa, [&]() KESTRIX_KERNEL {
                for (int j = 0; j < cols; ++j) flags.get()[j] = mid[j] == seed;
            });
        } else {
            simd::run(isa, [&]() KESTRIX_KERNEL { mark_seeds(up, mid, down, flags.get(), cols, seed, change.from); });
        }
        for (int j = 0; j < cols; j += 64) {
            std::uint64_t words[8];
            std::memcpy(words, flags.get() + j, sizeof words);
            std::uint64_t any = 0;
            for (std::uint64_t word : words) any |= word;
            if (any == 0) continue;
            for (int w = 0; w < 8; ++w)
                for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
                    const int col = j + 8 * w + __builtin_ctzll(bits) / 8;
                    const std::ptrdiff_t at = r * stride + col;
                    // A pixel that an earlier growth from this row changed has grown already.
                    if (map[at] != seed) continue;
                    if (self) {
                        map[at] = change.to;
                        if (noted != nullptr) noted->note(at);
                    }
                    grow(map, stride, cols, lowest * stride, past * stride, at, col, change, stack, noted);
                }
        }
    }
}

// The rows of band [first, end) where it meets another: its first when one lies above, its
// last when one lies below.
std::vector<int> meeting_rows_of(int first, int end, bool meets_above, bool meets_below) {
    std::vector<int> rows;
    if (meets_above) rows.push_back(first);
    if (meets_below && end - 1 != first) rows.push_back(end - 1);
    return rows;
}

// Notes the positions of the pending pixels of map rows [first, ...) in `pending`.
void note_pending(const BitRows& bits, std::ptrdiff_t stride, int first, PendingPixels& pending) {
    for (int r = 0; r < bits.rows(); ++r)
        for (int w = 0; w < bits.words(); ++w)
            for (std::uint64_t b = bits.row(r)[w]; b != 0; b &= b - 1) {
                pending.note(std::ptrdiff_t(first + r) * stride + 64 * w + std::countr_zero(b));
                if (pending.overflow) return;
            }
}

template <typename Index>
void flood_across_as(std::uint8_t* map, std::ptrdiff_t stride, int cols, int map_rows,
                     const std::vector<int>& meeting_rows, const std::vector<PendingPixels>& pending, int threads,
                     simd::Isa isa) {
    std::vector<int> rows;
    for (int r : meeting_rows) {
        rows.push_back(r - 1);
        rows.push_back(r);
    }
    seed_and_grow<Index>(map, stride, cols, rows, 0, map_rows, 0, map_rows, code_final_edge,
                         {code_pending, code_final_edge}, isa, nullptr);
    // Each band clears its own pending pixels that the growth did not reach, the bands at
    // once: from its list, or, where there were too many to note, by a growth from its
    // meeting rows, since such a pixel still lies on a path of pending pixels of its band to
    // one of them (had any pixel of that path become an edge, the growth would have gone on
    // along it). (One growth over the whole map, from every meeting row, took a third of a
    // call on 15 threads, waiting on rows that other cores had written.)
    const int count = int(meeting_rows.size()) + 1;
    parallel::for_each_task(count, threads, [&](int k) {
        const PendingPixels& band_pending = pending[std::size_t(k)];
        if (!band_pending.overflow) {
            for (std::ptrdiff_t at : band_pending.at)
                if (map[at] == code_pending) map[at] = 0;
            return;
        }
        const int first = k == 0 ? 0 : meeting_rows[std::size_t(k) - 1];
        const int end = k + 1 == count ? map_rows : meeting_rows[std::size_t(k)];
        seed_and_grow<Index>(map, stride, cols, meeting_rows_of(first, end, k > 0, k + 1 < count), first, end,
                             first, end, code_pending, {code_pending, 0}, isa, nullptr);
    });
}

// Whether positions in a map of `rows` rows fit 32 bits, halving the stack's memory.
bool small_map(std::ptrdiff_t stride, int rows) {
    return stride * rows <= std::ptrdiff_t{std::numeric_limits<std::uint32_t>::max()};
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
    // Noted while few: most bands hold a few hundred, and a list of them is cleared in a few
    // microseconds, where a growth through them waits on every row it visits.
    pending.room = std::size_t(end - first) * std::size_t(cols) / 16 + 64;
    const int rows = end - first;
    // A few sweeps a row: enough for the paths of photographs, which seldom turn back, and
    // for short bands some more.
    const std::size_t budget = 8 * std::size_t(rows) + 512;
    BitRows open(rows, cols), reached(rows, cols);
    read_codes(map, stride, cols, first, code_weak, code_edge, open, reached, isa);
    for (int r = 0; r < rows; ++r)
        for (int w = 0; w < open.words(); ++w) open.row(r)[w] |= reached.row(r)[w];
    grow_bits(open, reached, budget, isa);
    // What is left open: the weak pixels that no edge reached, the pending ones among them
    // those joined to a meeting row, most often a few, grown pixel by pixel.
    for (int r = 0; r < rows; ++r)
        for (int w = 0; w < open.words(); ++w) open.row(r)[w] &= ~reached.row(r)[w];
    const std::vector<int> meeting = meeting_rows_of(0, rows, meets_above, meets_below);
    if (meeting.empty()) {
        write_codes(map, stride, cols, first, reached, code_final_edge, open, 0, isa);
        return;
    }
    BitRows held(rows, cols);
    held.clear();
    for (int r : meeting) std::copy_n(open.row(r), open.words(), held.row(r));
    grow_by_pixels(open, held);
    write_codes(map, stride, cols, first, reached, code_final_edge, held, code_pending, isa);
    note_pending(held, stride, first, pending);
}

void flood_across(std::uint8_t* map, std::ptrdiff_t stride, int cols, int map_rows,
                  const std::vector<int>& meeting_rows, const std::vector<PendingPixels>& pending, int threads,
                  simd::Isa isa) {
    if (meeting_rows.empty()) return;
    if (small_map(stride, map_rows))
        flood_across_as<std::uint32_t>(map, stride, cols, map_rows, meeting_rows, pending, threads, isa);
    else
        flood_across_as<std::size_t>(map, stride, cols, map_rows, meeting_rows, pending, threads, isa);
}

}  // namespace vision::detail
