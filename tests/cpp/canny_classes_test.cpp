// The detector a block at a time: the components of a class map against a plain flood,
// and the classes of pieces read with a halo against those of the whole image and the
// detector's own edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "canny/canny.hpp"
#include "canny/canny_classes.hpp"

namespace {

// Label 0 stands for pixels of class 0, so components number from 1, and strong[label] tells
// whether that component holds a pixel of class 2.
struct Components {
    std::vector<std::int32_t> labels;
    std::vector<std::uint8_t> strong;
};

// Components numbered as their first pixels come row after row, by a breadth-first flood.
Components flooded(const std::vector<std::uint8_t>& classes, int rows, int cols) {
    // The one entry in strong belongs to label 0, which makes strong.size() the next free label: 1
    // for the first component.
    Components found{std::vector<std::int32_t>(classes.size(), 0), {0}};
    for (int start = 0; start < rows * cols; ++start) {
        if (classes[std::size_t(start)] == 0 || found.labels[std::size_t(start)] != 0) continue;
        const std::int32_t label = std::int32_t(found.strong.size());
        found.strong.push_back(0);
        std::vector<int> queue{start};
        found.labels[std::size_t(start)] = label;
        for (std::size_t next = 0; next < queue.size(); ++next) {
            const int i = queue[next] / cols, j = queue[next] % cols;
            found.strong[std::size_t(label)] |= std::uint8_t(classes[std::size_t(queue[next])] == 2);
            for (int di = -1; di <= 1; ++di)
                for (int dj = -1; dj <= 1; ++dj) {
                    // The index is computed before the bounds are checked: with 40 columns, a = 1
                    // and b = -1 give 39, the last pixel of row 0, so the column test must come
                    // before any lookup.
                    const int a = i + di, b = j + dj, at = a * cols + b;
                    if (a < 0 || a >= rows || b < 0 || b >= cols || classes[std::size_t(at)] == 0 ||
                        found.labels[std::size_t(at)] != 0)
                        continue;
                    // Labelling a pixel as it is queued, not when it is visited, keeps a second
                    // neighbour from queueing it again.
                    found.labels[std::size_t(at)] = label;
                    queue.push_back(at);
                }
        }
    }
    return found;
}

// Compares numbering as well as grouping: labels and strong flags must equal the flood's exactly,
// on single rows, columns and pixels and on sparse to dense maps.
TEST(CannyComponents, AsAFloodOnMapsOfEveryShape) {
    std::mt19937 rng(7);
    for (const auto& [rows, cols] : {std::pair{1, 40}, {40, 1}, {1, 1}, {17, 23}, {64, 9}, {30, 70}})
        for (const int odds : {2, 4, 10}) {
            std::vector<std::uint8_t> classes(std::size_t(rows) * std::size_t(cols));
            // One pixel in odds is set on average; rng() % 4 / 3 is 1 only for a remainder of 3,
            // so about a quarter of the set pixels are strong.
            for (std::uint8_t& c : classes) c = rng() % unsigned(odds) == 0 ? std::uint8_t(1 + rng() % 4 / 3) : 0;
            Components found{std::vector<std::int32_t>(classes.size(), 0), {}};
            found.strong = vision::canny_components(
                classes.data(), rows, cols, [&](int i, const std::int32_t* labels, const std::vector<std::uint8_t>& strong) {
                    for (int j = 0; j < cols; ++j) {
                        found.labels[std::size_t(i * cols + j)] = labels[j];
                        // The flags passed along with a row must already cover its labels; a
                        // negative label fails as well, since the cast makes it huge.
                        EXPECT_LT(std::size_t(labels[j]), strong.size());
                    }
                });
            const Components expected = flooded(classes, rows, cols);
            EXPECT_EQ(found.labels, expected.labels) << rows << " x " << cols << ", odds " << odds;
            EXPECT_EQ(found.strong, expected.strong) << rows << " x " << cols << ", odds " << odds;
        }
}

// A gray scene with steps and noise; its classes whole and as pieces of a grid.
struct Scene {
    int rows = 45, cols = 52;
    std::vector<float> levels;
    std::vector<std::uint8_t> mask;
    explicit Scene(bool masked) {
        std::mt19937 rng(3);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) {
                // Tiles of 7 by 9 pixels alternate between 0 and 90, with a pattern of up to 12
                // and noise of up to 19 on top, so levels stay within 0 to 121.
                levels.push_back(float((i / 7 + j / 9) % 2 * 90 + (i * j) % 13 + int(rng() % 20)));
                const int di = i - rows / 2, dj = j - cols / 3;
                // The mask is a disc around row 22, column 17; with a radius of 20 it is cut off
                // by the left side of the image.
                mask.push_back(!masked || di * di + dj * dj < 20 * 20);
            }
    }
    vision::CannyImage<float> whole() const { return {levels.data(), rows, cols, 1, mask.data()}; }

    // The classes of the grid's pieces, each read as a block with a halo of `reach`.
    std::vector<std::uint8_t> by_pieces(const vision::CannyOptions& options, int step, int reach) const {
        std::vector<std::uint8_t> classes(levels.size());
        for (int top = 0; top < rows; top += step)
            for (int left = 0; left < cols; left += step) {
                const int bottom = std::min(top + step, rows), right = std::min(left + step, cols);
                // The halo is clipped at the image's sides, so a block there ends where the image
                // does.
                const int a = std::max(top - reach, 0), b = std::min(bottom + reach, rows);
                const int c = std::max(left - reach, 0), d = std::min(right + reach, cols);
                std::vector<float> block;
                std::vector<std::uint8_t> block_mask;
                for (int i = a; i < b; ++i)
                    for (int j = c; j < d; ++j) {
                        block.push_back(levels[std::size_t(i * cols + j)]);
                        block_mask.push_back(mask[std::size_t(i * cols + j)]);
                    }
                // Block origin, image size, then the piece's span inside the block: for step 13
                // and reach 4, top 13 gives a = 9 and rows 4 to 17 of the block, end excluded.
                const vision::CannyBlock place{a, c, rows, cols, top - a, bottom - a, left - c, right - c};
                std::vector<std::uint8_t> piece(std::size_t((bottom - top) * (right - left)));
                vision::canny_block_classes(vision::CannyImage<float>{block.data(), b - a, d - c, 1, block_mask.data()},
                                            options, place, {}, piece.data(), 2);
                for (int i = top; i < bottom; ++i)
                    for (int j = left; j < right; ++j)
                        classes[std::size_t(i * cols + j)] = piece[std::size_t((i - top) * (right - left) + j - left)];
            }
        return classes;
    }
};

TEST(CannyBlockClasses, PiecesWithAHaloAreTheWholeImageAndTheDetectorsEdges) {
    for (const bool masked : {false, true})
        for (const vision::CannyBorder border : {vision::CannyBorder::nearest, vision::CannyBorder::reflect}) {
            const Scene scene(masked);
            vision::CannyOptions options{30, 90, 1, vision::CannyMode::classic};
            options.border = border;
            // A step beyond both sides makes one piece of the whole image, which needs no halo and
            // serves as the reference.
            const std::vector<std::uint8_t> whole = scene.by_pieces(options, 1000, 0);
            for (const int step : {1, 4, 13}) EXPECT_EQ(scene.by_pieces(options, step, 4), whole) << step;
            // Weak or strong: the detector's edges with low for both thresholds; strong: with high.
            for (const auto& [threshold, code] : {std::pair{30.0, 1}, {90.0, 2}}) {
                // Equal thresholds leave no weak class, so the detector's edges are just the
                // pixels that reach the threshold, with nothing for hysteresis to add.
                vision::CannyOptions single = options;
                single.low = single.high = threshold;
                std::vector<std::uint8_t> edges(whole.size());
                vision::canny(scene.whole(), single, edges.data(), 1);
                for (std::size_t p = 0; p < edges.size(); ++p)
                    ASSERT_EQ(edges[p] != 0, whole[p] >= code) << "pixel " << p << ", masked " << masked;
            }
        }
}

}  // namespace
