// The growth of a band's edges on bit maps, 64 pixels a word: each row's reached pixels
// are grown through the runs of allowed pixels they touch, and the rows are swept down
// and up until no row changes. A sweep's steps are the same for every pixel, so its cost
// does not depend on the paths it follows, where a growth pixel by pixel waits on a
// mispredicted branch at nearly every pixel it visits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tensor/simd.hpp"

namespace vision::detail {

// One bit a pixel for `rows` rows of `cols` columns: bit b of word w of a row is column
// 64w + b. The bits past the last column are 0 once the rows are written or cleared; they
// start uninitialised.
//
// The words come from those that the thread's earlier bit rows released, where large
// enough: fresh memory of a megabyte or more costs the kernel's faults and zeroing on every
// call. A thread keeps up to three blocks, each at most 8 MB (a bit a pixel of a band of
// 64 MP); larger ones go back to the system.
class BitRows {
public:
    BitRows(int rows, int cols);
    ~BitRows();
    BitRows(BitRows&& other) noexcept;
    BitRows(const BitRows&) = delete;
    BitRows& operator=(const BitRows&) = delete;

    void clear() { std::fill_n(bits_, std::size_t(rows_) * std::size_t(words_), std::uint64_t{0}); }

    int rows() const { return rows_; }
    int words() const { return words_; }
    std::uint64_t* row(int r) { return bits_ + std::ptrdiff_t(r) * words_; }
    const std::uint64_t* row(int r) const { return bits_ + std::ptrdiff_t(r) * words_; }

    struct Block {
        std::unique_ptr<std::uint64_t[]> words;
        std::size_t size = 0;
    };

private:
    int rows_, words_;
    Block block_;
    std::uint64_t* bits_;
};

// Bits of the map rows [first, first + weak.rows()) (`stride` bytes a row, `cols`
// columns): `weak` where a pixel holds `weak_code`, `edge` where it holds `edge_code`.
void read_codes(const std::uint8_t* map, std::ptrdiff_t stride, int cols, int first, std::uint8_t weak_code,
                std::uint8_t edge_code, BitRows& weak, BitRows& edge, simd::Isa isa);

// Grows `reached` (a subset of `allowed`) through `allowed` until every allowed pixel
// 8-connected to a reached one is reached. Paths that turn back and forth many times take a
// sweep for each turn: past `budget` rows visited, the growth goes on by grow_by_pixels.
void grow_bits(const BitRows& allowed, BitRows& reached, std::size_t budget, simd::Isa isa);

// The same growth pixel by pixel, last in, first out from every reached pixel: for
// growths from a few pixels, which sweeps would pay a whole row's words for at every row
// they visit.
void grow_by_pixels(const BitRows& allowed, BitRows& reached);

// Writes map rows [first, first + bits.rows()): `code` where a bit is set, else 0.
void write_codes(std::uint8_t* map, std::ptrdiff_t stride, int cols, int first, const BitRows& bits,
                 std::uint8_t code, simd::Isa isa);

}  // namespace vision::detail
