// The detector a block at a time, for kestrix.canny on Dask arrays (python/kestrix/
// _chunked.py): a chunk's classes before hysteresis, the counts of its magnitudes for the
// quantiles and, in stages mode, its extremes, each from the chunk with a halo around it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "native/canny_arguments.hpp"
#include "native/canny_options.hpp"
#include "native/native.hpp"
#include "canny/canny_classes.hpp"

namespace kestrix::native {

namespace {

using Span = std::array<int, 2>;  // (first, end)

// The block's top-left pixel in the image, the image's extents, and the piece's rows and
// columns in the block.
vision::CannyBlock place_of(Span origin, Span image_shape, Span rows, Span cols) {
    // Each end is one past the last: rows {2, 10} and cols {0, 5} name a piece of 8 x 5 pixels
    // that starts at row 2 of the block.
    return {origin[0], origin[1], image_shape[0], image_shape[1], rows[0], rows[1], cols[0], cols[1]};
}

// Classifies the pixels of the piece, one byte each, and leaves hysteresis to the callers, because
// a weak pixel may owe its edge to a strong one in another chunk. The result has the size of the
// piece, not of the block, whose remaining pixels are the halo around it. It is not registered
// with Python itself; block_summary builds on it.
py::array_t<std::uint8_t> block_classes(const py::array& block, const std::optional<py::array>& mask, Span origin,
                                        Span image_shape, Span rows, Span cols, double low, double high, int blur,
                                        double sigma, const std::string& border, const std::string& norm,
                                        int aperture, bool stages, std::pair<std::int32_t, float> extremes,
                                        int threads) {
    // quantiles is false here, so low and high must already be thresholds. One block cannot tell
    // the quantiles of the whole image; the tables of block_counts exist for that.
    const vision::CannyOptions options = canny_options(low, high, blur, sigma, border, norm, aperture, false, stages);
    const vision::CannyBlock place = place_of(origin, image_shape, rows, cols);
    if (rows[1] < rows[0] || cols[1] < cols[0]) throw std::invalid_argument("the piece must not be empty");
    py::array_t<std::uint8_t> classes({rows[1] - rows[0], cols[1] - cols[0]});
    std::uint8_t* out = classes.mutable_data();
    // The mask is compared with the block's shape, so it must cover the halo too and not just the
    // piece.
    with_canny_image(block, canny_mask(mask, block), [&](auto pixels) {
        without_interpreter_lock([&] {
            // The extremes have to be the same for all chunks of an image, or stages mode would
            // scale neighbouring chunks differently.
            vision::canny_block_classes(pixels, options, place, {extremes.first, extremes.second}, out, threads);
        });
    });
    return classes;
}

// Sets bit `at` of bits packed eight to a byte, the first pixel in the highest bit
// (numpy.packbits).
void set_bit(std::uint8_t* bits, std::size_t at) { bits[at / 8] = std::uint8_t(bits[at / 8] | (0x80u >> (at % 8))); }

// Reads what set_bit writes: position 10 is in byte 1, where both use the mask 0x20 (0x80 >> 2
// there, a shift down by 5 here).
bool bit_of(const std::uint8_t* bits, std::size_t at) { return (bits[at / 8] >> (7 - at % 8)) & 1u; }

// A chunk's weak-or-strong pixels and those of its components that hold a strong pixel
// (packed bits), the component labels of its first row, last row, first column and last
// column, and whether each of those labels' components holds a strong pixel.
py::tuple block_summary(const py::array& block, const std::optional<py::array>& mask, Span origin, Span image_shape,
                        Span rows, Span cols, double low, double high, int blur, double sigma,
                        const std::string& border, const std::string& norm, int aperture, bool stages,
                        std::pair<std::int32_t, float> extremes, int threads) {
    // Kept until the function ends, because codes points into this array while the components are
    // labelled.
    const py::array_t<std::uint8_t> classes = block_classes(block, mask, origin, image_shape, rows, cols, low, high,
                                                            blur, sigma, border, norm, aperture, stages, extremes,
                                                            threads);
    const int height = rows[1] - rows[0], width = cols[1] - cols[0];
    const std::uint8_t* codes = classes.data();
    // The byte count is rounded up: 3 x 5 pixels are 15 bits and take 2 bytes, of which the last
    // bit stays 0.
    const std::size_t size = std::size_t(height) * std::size_t(width), bytes = (size + 7) / 8;
    py::array_t<std::uint8_t> weak(static_cast<py::ssize_t>(bytes)), known(static_cast<py::ssize_t>(bytes));
    std::uint8_t *weak_bits = weak.mutable_data(), *known_bits = known.mutable_data();
    // The faces' labels: first row, last row, first column, last column.
    std::array<std::vector<std::int32_t>, 4> faces{std::vector<std::int32_t>(std::size_t(width)),
                                                   std::vector<std::int32_t>(std::size_t(width)),
                                                   std::vector<std::int32_t>(std::size_t(height)),
                                                   std::vector<std::int32_t>(std::size_t(height))};
    // Indexed by component label; declared outside the lambda because the faces' flags are looked
    // up in it once the lock is held again.
    std::vector<std::uint8_t> strong;
    without_interpreter_lock([&] {
        // A new numpy array has undefined contents and set_bit only ever adds bits, so both arrays
        // must be cleared first.
        std::fill_n(weak_bits, bytes, std::uint8_t{0});
        std::fill_n(known_bits, bytes, std::uint8_t{0});
        // The callback gets one row of labels at a time, with 0 for a pixel in no component, and
        // the flags by label. known_bits comes out right only if those flags already cover whole
        // components when a row arrives; otherwise a strong pixel further down would be missed.
        strong = vision::canny_components(
            codes, height, width, [&](int i, const std::int32_t* labels, const std::vector<std::uint8_t>& strong_of) {
                // Rows follow each other without padding: with a width of 5, pixel (1, 0) has
                // position 5 and still lies in the first byte. chunk_edges relies on the same
                // numbering.
                const std::size_t first = std::size_t(i) * std::size_t(width);
                for (int j = 0; j < width; ++j) {
                    if (labels[j] == 0) continue;
                    set_bit(weak_bits, first + std::size_t(j));
                    if (strong_of[std::size_t(labels[j])]) set_bit(known_bits, first + std::size_t(j));
                }
                // A piece of a single row is both the first and the last one, so the two tests are
                // independent and fill both faces.
                if (i == 0) std::copy_n(labels, width, faces[0].begin());
                if (i == height - 1) std::copy_n(labels, width, faces[1].begin());
                // A corner pixel's label is stored twice, in a row face and in a column face.
                faces[2][std::size_t(i)] = labels[0];
                faces[3][std::size_t(i)] = labels[width - 1];
            });
    });
    // Python objects are created from here on, after the lambda has ended and the lock is held
    // again.
    py::tuple face_labels(4), face_strong(4);
    for (std::size_t k = 0; k < 4; ++k) {
        const std::vector<std::int32_t>& face = faces[k];
        py::array_t<bool> flags(static_cast<py::ssize_t>(face.size()));
        // Faces contain 0 for pixels in no component, so strong is read at index 0 as well and
        // must have an entry there.
        for (std::size_t n = 0; n < face.size(); ++n) flags.mutable_data()[n] = strong[std::size_t(face[n])] != 0;
        // Given a pointer without a base object, array_t copies the labels, so the array does not
        // depend on faces after the return.
        face_labels[k] = py::array_t<std::int32_t>(static_cast<py::ssize_t>(face.size()), face.data());
        face_strong[k] = flags;
    }
    return py::make_tuple(weak, known, face_labels, face_strong);
}

// A chunk's edges from its summary: the pixels of its components that hold a strong
// pixel, and of those numbered in `joined` (joined to one in other chunks).
py::array_t<std::uint8_t> chunk_edges(const py::array_t<std::uint8_t, py::array::c_style>& weak,
                                      const py::array_t<std::uint8_t, py::array::c_style>& known, int rows, int cols,
                                      const std::vector<std::int32_t>& joined) {
    // A negative extent turns into a huge unsigned number here, but the next test refuses it
    // before size is used.
    const std::size_t size = std::size_t(rows) * std::size_t(cols);
    if (rows < 0 || cols < 0 || std::size_t(weak.size()) != (size + 7) / 8 || std::size_t(known.size()) != (size + 7) / 8)
        throw std::invalid_argument("the bits must be those of rows × cols pixels");
    py::array_t<std::uint8_t> edges({rows, cols});
    std::uint8_t* out = edges.mutable_data();
    const std::uint8_t *weak_bits = weak.data(), *known_bits = known.data();
    without_interpreter_lock([&] {
        // These pixels are edges whatever the other chunks hold, because their component has a
        // strong pixel in this one.
        for (std::size_t at = 0; at < size; ++at) out[at] = bit_of(known_bits, at) ? 255 : 0;
        // Without joined components the known pixels are the whole answer, and the second
        // labelling is saved.
        if (joined.empty()) return;
        // The labels the summary gave, from the same weak pixels.
        std::vector<std::uint8_t> classes(size);
        // Every weak-or-strong pixel gets class 1, as the packed bits no longer tell the two
        // apart. The numbers in `joined` fit only if canny_components gives the same labels as it
        // did for block_summary, so its numbering must depend on which pixels are nonzero and not
        // on their class. The strong flags of this second run carry no information, and the
        // callback leaves them unnamed.
        for (std::size_t at = 0; at < size; ++at) classes[at] = bit_of(weak_bits, at);
        std::vector<std::uint8_t> gained;
        // Builds a table by label that grows as needed: joined {3, 7} resizes it to 4 and then to
        // 8 entries, with 3 and 7 set. Repeated labels change nothing, and 0 or less names no
        // component.
        for (std::int32_t label : joined) {
            if (label <= 0) continue;
            if (std::size_t(label) >= gained.size()) gained.resize(std::size_t(label) + 1, 0);
            gained[std::size_t(label)] = 1;
        }
        vision::canny_components(classes.data(), rows, cols,
                                 [&](int i, const std::int32_t* labels, const std::vector<std::uint8_t>&) {
                                     // The table ends at the largest joined label, so a greater
                                     // label in the row must fail the bounds test before the table
                                     // is read. Pixels are only added to those already set from
                                     // known_bits.
                                     std::uint8_t* line = out + std::size_t(i) * std::size_t(cols);
                                     for (int j = 0; j < cols; ++j)
                                         if (labels[j] != 0 && std::size_t(labels[j]) < gained.size() &&
                                             gained[std::size_t(labels[j])])
                                             line[j] = 255;
                                 });
    });
    return edges;
}

// Serves to find a quantile of the magnitudes in two passes without collecting them. Magnitude
// bits 0x3F8A1234 fall in entry 0x3F8A (16266) when there are no bins; a second call with that bin
// counts them in entry 0x1234 (4660) of the bin's own table. Being plain counts, the tables of
// several chunks can be added up.
py::array_t<std::uint32_t> block_counts(const py::array& block, const std::optional<py::array>& mask, Span origin,
                                        Span image_shape, Span rows, Span cols, int blur, double sigma,
                                        const std::string& border, const std::string& norm, int aperture,
                                        const std::vector<int>& bins) {
    // The thresholds are what the counts are meant to yield, so zeros are passed in their place.
    const vision::CannyOptions options = canny_options(0, 0, blur, sigma, border, norm, aperture, true, false);
    const vision::CannyBlock place = place_of(origin, image_shape, rows, cols);
    // A bin is the upper half of a 32-bit pattern, hence the limit of 16 bits.
    for (int bin : bins)
        if (bin < 0 || bin > 65535) throw std::invalid_argument("a bin must lie in [0, 65535]");
    // One table of 65536 counters for each bin, or a single one without bins: three bins take
    // 196608 entries. The product is formed in py::ssize_t because in int it would overflow from
    // 32768 bins on.
    py::array_t<std::uint32_t> counts(py::ssize_t(65536) * py::ssize_t(std::max<std::size_t>(bins.size(), 1)));
    std::uint32_t* out = counts.mutable_data();
    with_canny_image(block, canny_mask(mask, block), [&](auto pixels) {
        without_interpreter_lock([&] { vision::canny_block_counts(pixels, options, place, bins, out); });
    });
    return counts;
}

// Gives the pair that block_summary takes as extremes, but for this piece only; the caller has to
// take the largest of each over the chunks first. There is no mask parameter, so masked pixels are
// not left out here.
std::pair<std::int32_t, float> block_extremes(const py::array& block, Span origin, Span image_shape, Span rows,
                                              Span cols, int blur) {
    const vision::CannyBlock place = place_of(origin, image_shape, rows, cols);
    vision::CannyExtremes found;
    // The lambda names its element type T because it needs it for the Plane. A Plane is built
    // without a channel count, so colour images must be refused before that.
    with_canny_image(block, nullptr, [&]<typename T>(vision::CannyImage<T> pixels) {
        if (pixels.channels != 1) throw std::invalid_argument("stages mode takes a gray image");
        const vision::Plane<T> plane{pixels.data, pixels.rows, pixels.cols};
        without_interpreter_lock([&] { found = vision::canny_block_extremes(plane, blur, place); });
    });
    return {found.magnitude_bits, found.input};
}

}  // namespace

void register_chunks(py::module_& m) {
    // pybind11 pairs these names with the C++ parameters by position. A swap of two arguments of
    // the same type, such as origin and image_shape or rows and cols, would still compile, so both
    // lists must be changed together.
    m.def("block_summary", &block_summary, py::arg("block"), py::arg("mask"), py::arg("origin"),
          py::arg("image_shape"), py::arg("rows"), py::arg("cols"), py::arg("low"), py::arg("high"), py::arg("blur"),
          py::arg("sigma"), py::arg("border"), py::arg("norm"), py::arg("aperture"), py::arg("stages"),
          py::arg("extremes"), py::arg("threads"),
          "From the classes of rows × cols of a block whose top-left pixel is `origin` in an image of "
          "`image_shape` (0 nothing, 1 weak, 2 strong, before hysteresis; in stages mode scaled by the whole "
          "image's extremes, block_extremes' largest): (weak-or-strong pixels, pixels of components with a strong pixel) as packed bits, "
          "the component labels of the first row, last row, first column and last column (int32), and whether "
          "each of those holds a strong pixel (bool).");
    m.def("chunk_edges", &chunk_edges, py::arg("weak"), py::arg("known"), py::arg("rows"), py::arg("cols"),
          py::arg("joined"),
          "The edges (uint8, 0 or 255) of a chunk from block_summary's bits, with the components numbered in "
          "`joined` added.");
    m.def("block_counts", &block_counts, py::arg("block"), py::arg("mask"), py::arg("origin"), py::arg("image_shape"),
          py::arg("rows"), py::arg("cols"), py::arg("blur"), py::arg("sigma"), py::arg("border"), py::arg("norm"),
          py::arg("aperture"), py::arg("bins"),
          "Counts (uint32) of the magnitudes of the pixels of rows × cols of a block that may be edges: by their "
          "high 16 bits with no bins, else by their low 16 bits for each bin of high bits.");
    m.def("block_extremes", &block_extremes, py::arg("block"), py::arg("origin"), py::arg("image_shape"),
          py::arg("rows"), py::arg("cols"), py::arg("blur"),
          "Stages mode: the bits of the largest magnitude (-1 when none) and the largest absolute finite Sobel "
          "input of the pixels of rows × cols of a gray block.");
}

}  // namespace kestrix::native
