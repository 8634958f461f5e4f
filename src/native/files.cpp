/*
 * Moves image files between Python and OpenCV. File bytes are decoded into a cv::Mat, which
 * becomes either a NumPy array sharing its memory or an Image that edges_png later turns straight
 * into an encoded edge map. Encoding goes the other way, with a cv::Mat laid over the array's own
 * pixels. Arguments are checked and Python objects made with the interpreter lock held, while
 * decoding, detection and encoding run without it.
 */
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/stl.h>

#include "canny/canny.hpp"
#include "imageio/image_files.hpp"
#include "native/canny_options.hpp"
#include "native/files_header.hpp"
#include "native/native.hpp"

namespace kestrix::native {

namespace {

// The decoded matrix becomes the array's memory; the array keeps the matrix alive.
template <typename T>
py::array adopt_mat(cv::Mat&& image) {
    auto owner = std::make_unique<cv::Mat>(std::move(image));
    std::vector<py::ssize_t> shape{owner->rows, owner->cols};
    // Strides are in bytes and come from the matrix, so padded rows would still be addressed
    // correctly. An unpadded 640-column, three-channel uint16 image has strides 3840, 6 and 2.
    std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(owner->step[0]),
                                     static_cast<py::ssize_t>(owner->elemSize())};
    if (owner->channels() > 1) {
        shape.push_back(owner->channels());
        strides.push_back(sizeof(T));
    }
    const T* data = owner->ptr<T>();
    // The capsule takes ownership before the unique_ptr gives it up: if making the capsule throws,
    // the unique_ptr still frees the matrix, and once it exists only the capsule does.
    py::capsule base(owner.get(), [](void* p) noexcept { delete static_cast<cv::Mat*>(p); });
    owner.release();
    return py::array_t<T>(shape, strides, data, base);
}

cv::Mat decoded(const py::bytes& data, bool color) {
    // The bytes object is immutable and the caller holds it, so its buffer outlives the call.
    const std::string_view bytes = data;
    return without_interpreter_lock([&] {
        return imageio::decode_image(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), color);
    });
}

py::array decode(const py::bytes& data, bool color) {
    cv::Mat image = decoded(data, color);
    // T must match the matrix's depth, since adopt_mat reads the memory as T without converting
    // it.
    switch (image.depth()) {
        case CV_16U: return adopt_mat<std::uint16_t>(std::move(image));
        case CV_32F: return adopt_mat<float>(std::move(image));
        default: return adopt_mat<std::uint8_t>(std::move(image));
    }
}

// Wraps the array's pixels in a matrix header without copying them, so the array must outlive the
// result.
template <typename T>
cv::Mat mat_of(const py::array& image, int depth) {
    // The matrix is built without a row step, which makes OpenCV assume that rows follow each
    // other with no gap; a sliced or transposed array would be read wrongly.
    if (!py::isinstance<py::array_t<T>>(image) || !(image.flags() & py::array::c_style))
        throw std::invalid_argument("the image must be a C-contiguous array of its element type");
    // The third extent is asked for only when there is one; other ranks count as one channel here
    // and are refused by the rank test that follows.
    const py::ssize_t channels = image.ndim() == 3 ? image.shape(2) : 1;
    if (image.ndim() < 2 || image.ndim() > 3 || channels < 1 || channels > 4)
        throw std::invalid_argument("the image must be 2-D, or 3-D with up to four channels");
    // cv::Mat holds its extents as int, so a larger one would be cut short by the casts.
    if (image.shape(0) > INT_MAX || image.shape(1) > INT_MAX) throw std::bad_array_new_length();
    // OpenCV only reads the pixels while encoding.
    return cv::Mat(static_cast<int>(image.shape(0)), static_cast<int>(image.shape(1)),
                   CV_MAKETYPE(depth, static_cast<int>(channels)), const_cast<void*>(image.data()));
}

py::bytes encode(const std::string& extension, const py::array& image, const std::vector<int>& parameters) {
    // Anything but uint16 goes to the uint8 branch, where mat_of refuses every other element type;
    // a float32 array therefore throws instead of being converted.
    const cv::Mat mat = py::isinstance<py::array_t<std::uint16_t>>(image) ? mat_of<std::uint16_t>(image, CV_16U)
                                                                            : mat_of<std::uint8_t>(image, CV_8U);
    const std::vector<unsigned char> bytes =
        without_interpreter_lock([&] { return imageio::encode_image(extension, mat, parameters); });
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<py::tuple> extent(const py::bytes& data) {
    const std::string_view bytes = data;
    const auto found = header_extent(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // An empty result becomes None in Python, which tells the caller that the size is unknown, not
    // that it is zero.
    if (!found) return std::nullopt;
    return py::make_tuple(found->width, found->height);
}

// A decoded file on its way to its edge map, held without a NumPy array so that the
// command's work on a file needs no NumPy.
struct Image {
    cv::Mat pixels;  // continuous: as the decoder makes it

    // Gives the same shape that adopt_mat gives an array: two extents for one channel, three
    // otherwise.
    py::tuple shape() const {
        if (pixels.channels() == 1) return py::make_tuple(pixels.rows, pixels.cols);
        return py::make_tuple(pixels.rows, pixels.cols, pixels.channels());
    }

    // Counts elements, not pixels: 480 rows by 640 columns with 3 channels give 921600.
    std::size_t size() const { return pixels.total() * static_cast<std::size_t>(pixels.channels()); }

    // The names follow the same depth cases as decode, so both must change together.
    std::string dtype() const {
        switch (pixels.depth()) {
            case CV_16U: return "uint16";
            case CV_32F: return "float32";
            default: return "uint8";
        }
    }
};

// T must match the image's depth, and edges must already be allocated with one byte per pixel,
// because only bare pointers are passed on.
template <typename T>
void detect(const cv::Mat& image, const vision::CannyOptions& options, cv::Mat& edges, int threads) {
    vision::canny(vision::CannyImage<T>{image.ptr<T>(), image.rows, image.cols, image.channels()}, options,
                  edges.ptr<std::uint8_t>(), threads);
}

py::bytes edges_png(const Image& image, double low, double high, int blur, double sigma, const std::string& border,
                    const std::string& norm, int aperture, bool quantiles, bool stages, int threads,
                    const std::vector<int>& parameters) {
    const cv::Mat& pixels = image.pixels;
    // detect passes a pointer and the extents but no row step, so a gap between rows would be
    // taken for pixels.
    if (!pixels.isContinuous()) throw std::invalid_argument("the image must be continuous");
    // Keeps the element count within int. Dividing the limit avoids overflowing a product: with 3
    // channels at most 715827882 pixels pass.
    if (pixels.total() > static_cast<std::size_t>(INT_MAX / pixels.channels())) throw std::bad_array_new_length();
    const vision::CannyOptions options =
        canny_options(low, high, blur, sigma, border, norm, aperture, quantiles, stages);
    const std::vector<unsigned char> bytes = without_interpreter_lock([&] {
        // A newly allocated matrix is continuous, so the pointer to its first row serves for the
        // whole map.
        cv::Mat edges(pixels.rows, pixels.cols, CV_8UC1);
        switch (pixels.depth()) {
            case CV_16U: detect<std::uint16_t>(pixels, options, edges, threads); break;
            case CV_32F: detect<float>(pixels, options, edges, threads); break;
            default: detect<std::uint8_t>(pixels, options, edges, threads);
        }
        return imageio::encode_image(".png", edges, parameters);
    });
    // The lock is held again here, as making a Python object requires.
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

void register_files(py::module_& m) {
    m.def("decode", &decode, py::arg("data"), py::arg("color"),
          "The bytes of an image file decoded as a uint8, uint16 or float32 array: 2-D gray, or "
          "(rows, cols, 3) RGB when color is true.");
    m.def("encode", &encode, py::arg("extension"), py::arg("image"), py::arg("parameters"),
          "A C-contiguous uint8 or uint16 array, 2-D gray or (rows, cols, 3 or 4) RGB(A), encoded as "
          "the bytes of an image file.");
    m.def("extent", &extent, py::arg("data"),
          "(width, height) from the header of an image file's bytes, read without decoding them; None for "
          "data whose header is not read here.");
    py::class_<Image>(m, "Image", "A decoded image file, on its way to its edge map.")
        .def_property_readonly("shape", &Image::shape)
        .def_property_readonly("size", &Image::size)
        .def_property_readonly("dtype", &Image::dtype);
    // The matrix is moved into the Image, so its pixels are not copied and no NumPy array is made.
    m.def(
        "decode_image", [](const py::bytes& data, bool color) { return Image{decoded(data, color)}; },
        py::arg("data"), py::arg("color"), "The bytes of an image file decoded as decode does, kept as an Image.");
    // Everything after high must be passed by keyword, which keeps the long run of settings from
    // being mixed up by position.
    m.def("edges_png", &edges_png, py::arg("image"), py::arg("low"), py::arg("high"), py::kw_only(), py::arg("blur"),
          py::arg("sigma"), py::arg("border"), py::arg("norm"), py::arg("aperture"), py::arg("quantiles"),
          py::arg("stages"), py::arg("threads"), py::arg("parameters"),
          "The edge map of a decoded image, as kestrix._native.canny finds it, encoded as a PNG file's bytes "
          "with OpenCV's writer parameters.");
}

}  // namespace kestrix::native
