/*
 * Runs the Canny detector's classification on one block of a larger image and then joins
 * classified pixels into components. A block carries surrounding pixels for the filter windows,
 * and results are given only for the piece inside it. In stages mode the extremes come first,
 * since the classes are scaled by them; in classic mode the magnitude counts are a separate step.
 * Classes are bytes: 0 is nothing, 2 is strong, and other values only connect.
 */
#include "canny/canny_classes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tensor/parallel.hpp"
#include "canny/canny_flood.hpp"
#include "canny/canny_fused.hpp"
#include "canny/canny_levels.hpp"

namespace vision {

namespace {

// The block's corner is at (top, left) in the image, while the piece's bounds are half-open and
// relative to the block. An empty piece is refused too, so later code can rely on a positive width
// and height.
void check_place(int rows, int cols, const CannyBlock& p) {
    const bool inside = p.top >= 0 && p.left >= 0 && p.top + rows <= p.image_rows && p.left + cols <= p.image_cols &&
                        0 <= p.piece_top && p.piece_top < p.piece_bottom && p.piece_bottom <= rows &&
                        0 <= p.piece_left && p.piece_left < p.piece_right && p.piece_right <= cols;
    if (!inside) throw std::invalid_argument("canny: the piece must lie in the block, and the block in the image");
}

// The piece's pixels that may be edges in classic mode, in the block's coordinates: all of
// them, but with the "valid" border only those the whole image's detector classifies.
detail::ClassicRegion allowed(const CannyOptions& options, const CannyBlock& p) {
    // The inset is fixed in the image, so it is shifted by the block's corner. With blur 1, no
    // sigma and aperture 3, the margin is 3 and the inset 4: in a 100-row image a block at top 90
    // may classify its rows up to 6, exclusive. The result can be empty, with a start past its
    // end, which callers must test.
    const int inset = options.border == CannyBorder::valid ? canny_margin(options) + 1 : 0;
    return {std::max(inset - p.top, p.piece_top), std::min(p.image_rows - inset - p.top, p.piece_bottom),
            std::max(inset - p.left, p.piece_left), std::min(p.image_cols - inset - p.left, p.piece_right)};
}

// Runs classify(first, end) over bands of rows [first, end) of up to `threads` threads.
template <typename Classify>
void in_bands(int first, int end, int threads, Classify classify) {
    if (first >= end) return;
    // The cuts count from 0, so `first` is added back to each. The thread count is capped at the
    // usable CPUs because more bands would only repeat more neighbouring rows.
    const std::vector<int> bands = detail::canny_bands(end - first, std::min(threads, parallel::usable_cpus()));
    parallel::for_each_task(int(bands.size()) - 1, threads, [&](int k) {
        classify(first + bands[std::size_t(k)], first + bands[std::size_t(k) + 1]);
    });
}

// Copies the piece out of a map whose block pixel (i, j) is at map[i * stride + j].
void copy_piece(const std::vector<std::uint8_t>& map, std::ptrdiff_t stride, const CannyBlock& p,
                std::uint8_t* classes) {
    // The output is packed with no gaps: for piece columns 3 to 7, exclusive, the width is 4 and
    // the second row starts at classes + 4.
    const std::size_t width = std::size_t(p.piece_right - p.piece_left);
    for (int i = p.piece_top; i < p.piece_bottom; ++i)
        std::memcpy(classes + std::size_t(i - p.piece_top) * width,
                    map.data() + i * stride + p.piece_left, width);
}

template <typename T>
void classic_classes(CannyImage<T> block, const CannyOptions& options, const CannyBlock& place, std::uint8_t* classes,
                     int threads) {
    const detail::ClassicPlan plan(options);
    const detail::ClassicRegion region = allowed(options, place);
    const std::ptrdiff_t stride = block.cols;
    // Starts at zero so that piece pixels outside the allowed region come out as nothing.
    std::vector<std::uint8_t> map(std::size_t(stride * block.rows), 0);
    // Only the columns are tested here; in_bands itself returns on an empty row range.
    if (region.col_a < region.col_b)
        in_bands(region.row_a, region.row_b, threads, [&](int first, int end) {
            detail::classic_classes(block, plan, region, float(options.low), float(options.high), map.data(), stride,
                                    first, end, simd::best_isa());
        });
    copy_piece(map, stride, place, classes);
}

template <typename T>
void stages_classes(Plane<T> block, const CannyOptions& options, const CannyBlock& place, CannyExtremes extremes,
                    std::uint8_t* classes, int threads) {
    const int b = detail::stages_margin(options.blur);
    std::vector<std::uint8_t> map(std::size_t(block.rows) * std::size_t(block.cols), 0);
    // Blocks too small for a magnitude hold only pixels of the image's frame (the halo
    // reaches further than b where the image goes on), which are nothing.
    if (block.rows > 2 * b && block.cols > 2 * b) {
        // To match the whole image's result, the extremes must be the maxima over all of its
        // blocks, not this block's own.
        const detail::StageScale scale = detail::stage_scale({extremes.magnitude_bits, extremes.input});
        // Rows here are rows of magnitudes, where row k belongs to block row k + b. With b = 3, a
        // 20-row block and piece rows 5 to 20, the range is 2 to 14: the block's last three rows
        // have no magnitude.
        in_bands(std::max(place.piece_top - b, 0), std::min(place.piece_bottom - b, block.rows - 2 * b), threads,
                 [&](int first, int end) {
                     detail::stages_classes(block, options, scale, map.data(), first, end, simd::best_isa());
                 });
    }
    copy_piece(map, block.cols, place, classes);
}

// Whether the eight bytes from `at` are all 0.
bool nothing_at(const std::uint8_t* at) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, as `at` can have any alignment.
    std::memcpy(&word, at, sizeof word);
    return word == 0;
}

}  // namespace

// The extremes matter only in stages mode, which also reads the block as a single plane without
// its channels or mask.
template <typename T>
void canny_block_classes(CannyImage<T> block, const CannyOptions& options, const CannyBlock& place,
                         CannyExtremes extremes, std::uint8_t* classes, int threads) {
    check_place(block.rows, block.cols, place);
    if (options.mode == CannyMode::stages)
        stages_classes(Plane<T>{block.data, block.rows, block.cols}, options, place, extremes, classes, threads);
    else
        classic_classes(block, options, place, classes, threads);
}

template <typename T>
void canny_block_counts(CannyImage<T> block, const CannyOptions& options, const CannyBlock& place,
                        const std::vector<int>& bins, std::uint32_t* counts) {
    check_place(block.rows, block.cols, place);
    // One table of 65536 counters per entry of `bins`, and one table when it is empty. Clearing
    // comes before the region test, so a piece with no allowed pixels yields zeros.
    std::fill_n(counts, std::size_t(65536) * std::max<std::size_t>(bins.size(), 1), std::uint32_t{0});
    const detail::ClassicRegion region = allowed(options, place);
    if (region.row_a < region.row_b && region.col_a < region.col_b)
        detail::magnitude_counts(block, detail::ClassicPlan(options), region, region.row_a, region.row_b, bins, counts,
                                 simd::best_isa());
}

template <typename T>
CannyExtremes canny_block_extremes(Plane<T> block, int blur, const CannyBlock& place) {
    check_place(block.rows, block.cols, place);
    const int b = detail::stages_margin(blur);
    const int first = std::max(place.piece_top - b, 0), end = std::min(place.piece_bottom - b, block.rows - 2 * b);
    // Without a magnitude in the piece the result is value-initialised.
    if (block.cols <= 2 * b || first >= end) return {};
    const detail::BandExtremes found = detail::stages_band_extremes(block, blur, first, end, simd::best_isa());
    return {found.magnitude_bits, found.input};
}

// Labels 8-connected groups of nonzero pixels, passes each row's component numbers to `row` from
// top to bottom, and returns a strong flag per number. For pixels at columns 0 and 2 of one row
// and column 1 of the next, the first row makes labels 1 and 2; the lower pixel joins them, so the
// second scan numbers all three 1.
std::vector<std::uint8_t> canny_components(const std::uint8_t* classes, int rows, int cols,
                                           const CannyRowLabels& row) {
    // Two scans that give the same provisional labels in the same order, joined in a
    // union-find forest: the first makes the forest and marks the roots of components
    // with a strong pixel, the second numbers the roots as they first come.
    std::vector<std::int32_t> parent{0};
    // Halves the path while climbing: with 5 -> 3 -> 1, root(5) points 5 straight at 1 and returns
    // 1.
    const auto root = [&](std::int32_t a) {
        while (parent[std::size_t(a)] != a) a = parent[std::size_t(a)] = parent[std::size_t(parent[std::size_t(a)])];
        return a;
    };
    const auto join = [&](std::int32_t a, std::int32_t b) {
        a = root(a);
        b = root(b);
        // The smaller root wins, so no parent exceeds its label and no cycle can form. Equal roots
        // just rewrite themselves.
        parent[std::size_t(std::max(a, b))] = std::min(a, b);
        return std::min(a, b);
    };
    std::vector<std::int32_t> above(std::size_t(cols), 0), here(std::size_t(cols), 0);
    const auto scan = [&](auto visit) {
        std::int32_t made = 0;
        // The second scan would otherwise start from the labels of the last row of the first.
        std::fill(above.begin(), above.end(), 0);
        for (int i = 0; i < rows; ++i) {
            const std::uint8_t* line = classes + std::size_t(i) * std::size_t(cols);
            for (int j = 0; j < cols; ++j) {
                // Most pixels are nothing: eight of them at a time are passed over.
                if (j + 8 <= cols && nothing_at(line + j)) {
                    // After the swaps `here` still holds labels from two rows up, so skipped
                    // pixels must be zeroed too.
                    std::fill_n(here.begin() + j, 8, 0);
                    // The loop's own ++j takes the eighth step.
                    j += 7;
                    continue;
                }
                std::int32_t label = 0;
                if (line[j] != 0) {
                    // The neighbours already labelled: left, and the three above.
                    const auto meet = [&](std::int32_t other) {
                        if (other != 0) label = label == 0 ? root(other) : join(label, other);
                    };
                    if (j > 0) meet(here[std::size_t(j) - 1]);
                    if (j > 0) meet(above[std::size_t(j) - 1]);
                    meet(above[std::size_t(j)]);
                    if (j + 1 < cols) meet(above[std::size_t(j) + 1]);
                    if (label == 0) {
                        label = ++made;
                        // Only the first scan extends the forest. The second makes the same labels
                        // again, finds them present and already joined, and so reads final roots.
                        if (std::size_t(made) == parent.size()) parent.push_back(made);
                    }
                }
                here[std::size_t(j)] = label;
            }
            // The visitor reads `here`, so it must run before the swap.
            visit(i, line);
            std::swap(above, here);
        }
    };
    std::vector<std::uint8_t> strong_root;
    scan([&](int, const std::uint8_t* line) {
        // Labels are added as rows are scanned, so the flags must grow before this row's are set.
        strong_root.resize(parent.size(), 0);
        for (int j = 0; j < cols; ++j)
            if (line[j] == 2) strong_root[std::size_t(here[std::size_t(j)])] = 1;
    });
    // A flag may sit on a label that was joined to another later, so it is carried to the final
    // root. If 3 was joined to 1, a mark on 3 also marks 1.
    for (std::size_t label = 1; label < parent.size(); ++label)
        if (strong_root[label]) strong_root[std::size_t(root(std::int32_t(label)))] = 1;
    std::vector<std::int32_t> number(parent.size(), 0);
    std::vector<std::int32_t> numbered(std::size_t(cols), 0);
    // Entry 0 stands for pixels in no component, so real numbers start at 1 and index this vector
    // directly.
    std::vector<std::uint8_t> strong{0};
    scan([&](int i, const std::uint8_t*) {
        for (std::size_t j = 0; j < here.size(); ++j) {
            numbered[j] = 0;
            if (here[j] == 0) continue;
            const std::int32_t r = root(here[j]);
            std::int32_t& n = number[std::size_t(r)];
            // Zero means not yet numbered. Numbers follow first appearance without gaps, even
            // where joined labels left unused ones between the roots.
            if (n == 0) {
                n = std::int32_t(strong.size());
                strong.push_back(strong_root[std::size_t(r)]);
            }
            numbered[j] = n;
        }
        // The buffer is overwritten for the next row, so the callback must copy what it keeps.
        // `strong` already covers every number in this row, with final flags.
        row(i, numbered.data(), strong);
    });
    return strong;
}

// The template bodies live in this source file, so each pixel type used elsewhere needs its
// instantiation here.
#define KESTRIX_CANNY_BLOCKS(T)                                                                                     \
    template void canny_block_classes(CannyImage<T>, const CannyOptions&, const CannyBlock&, CannyExtremes,        \
                                      std::uint8_t*, int);                                                          \
    template void canny_block_counts(CannyImage<T>, const CannyOptions&, const CannyBlock&, const std::vector<int>&, \
                                     std::uint32_t*);                                                               \
    template CannyExtremes canny_block_extremes(Plane<T>, int, const CannyBlock&);
KESTRIX_CANNY_BLOCKS(std::uint8_t)
KESTRIX_CANNY_BLOCKS(std::uint16_t)
KESTRIX_CANNY_BLOCKS(float)
#undef KESTRIX_CANNY_BLOCKS

}  // namespace vision
