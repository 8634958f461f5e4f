/*
 * Decodes a TIFF held in memory into a CV_64F matrix when it stores three or four interleaved
 * 64-bit floating-point samples a pixel, keeping the file's channel order. libtiff pulls the bytes
 * through callbacks sharing one Memory, whose position moves with reads and seeks. The tags are
 * checked before the matrix is allocated, then rows are read straight into it. Data of another
 * kind, or an unreadable row, gives an empty matrix, on which decode() falls back to its 8-bit
 * reading.
 */
#include "imageio/image_files_tiff.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include <tiffio.h>

namespace imageio {

namespace {

// libtiff reads through these callbacks from bytes in memory, never from a file.
struct Memory {
    const unsigned char* data;
    toff_t size;
    toff_t at;
};

Memory& memory(thandle_t handle) { return *static_cast<Memory*>(handle); }

tmsize_t read_memory(thandle_t handle, void* buffer, tmsize_t wanted) {
    Memory& m = memory(handle);
    // A seek may leave the position past the end; stopping here keeps the unsigned m.size - m.at
    // from wrapping. Near the end a read is short: size 100, at 90, wanted 16 gives 10 bytes.
    if (wanted <= 0 || m.at >= m.size) return 0;
    const toff_t count = std::min<toff_t>(m.size - m.at, static_cast<toff_t>(wanted));
    std::memcpy(buffer, m.data + m.at, count);
    m.at += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t write_memory(thandle_t, void*, tmsize_t) { return 0; }

toff_t seek_memory(thandle_t handle, toff_t offset, int whence) {
    Memory& m = memory(handle);
    const toff_t base = whence == SEEK_CUR ? m.at : whence == SEEK_END ? m.size : 0;
    if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
    m.at = base + offset;
    return m.at;
}

int close_memory(thandle_t) { return 0; }

toff_t size_of_memory(thandle_t handle) { return memory(handle).size; }

int map_memory(thandle_t, void**, toff_t*) { return 0; }

void unmap_memory(thandle_t, void*, toff_t) {}

template <typename T>
T field(TIFF* tiff, ttag_t tag) {
    // T must be the type libtiff stores for the tag, as the variadic call cannot check it. A tag
    // with neither value nor default leaves zero.
    T value{};
    TIFFGetFieldDefaulted(tiff, tag, &value);
    return value;
}

}  // namespace

cv::Mat read_colour_double_tiff(const unsigned char* data, std::size_t size) {
    // Anything but TIFF (or BigTIFF) data is left alone before libtiff complains about it.
    static constexpr unsigned char little[] = {'I', 'I'}, big[] = {'M', 'M'};
    if (size < 4 || (std::memcmp(data, little, 2) != 0 && std::memcmp(data, big, 2) != 0)) return {};
    // Declared before the handle so that it outlives TIFFClose.
    Memory source{data, size, 0};
    // "m": no memory mapping, which these callbacks do not offer.
    const std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(
        TIFFClientOpen("image", "rm", &source, read_memory, write_memory, seek_memory, close_memory,
                       size_of_memory, map_memory, unmap_memory), TIFFClose);
    if (!tiff) return {};
    const auto samples = field<std::uint16_t>(tiff.get(), TIFFTAG_SAMPLESPERPIXEL);
    if (field<std::uint16_t>(tiff.get(), TIFFTAG_SAMPLEFORMAT) != SAMPLEFORMAT_IEEEFP ||
        field<std::uint16_t>(tiff.get(), TIFFTAG_BITSPERSAMPLE) != 64 || (samples != 3 && samples != 4) ||
        field<std::uint16_t>(tiff.get(), TIFFTAG_PLANARCONFIG) != PLANARCONFIG_CONTIG)
        return {};
    const auto width = field<std::uint32_t>(tiff.get(), TIFFTAG_IMAGEWIDTH);
    const auto height = field<std::uint32_t>(tiff.get(), TIFFTAG_IMAGELENGTH);
    // Keeps width * samples within int: with 3 samples, width may reach 715827882.
    if (width == 0 || height == 0 || width > INT_MAX / samples || height > INT_MAX) return {};
    cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_64FC(samples));
    // TIFFReadScanline writes a whole scanline whatever the destination holds, so its size must
    // equal a matrix row: 100 pixels of 3 samples take 2400 bytes.
    if (TIFFScanlineSize64(tiff.get()) != static_cast<std::uint64_t>(image.step[0])) return {};
    for (std::uint32_t row = 0; row < height; ++row)
        if (TIFFReadScanline(tiff.get(), image.ptr(static_cast<int>(row)), row, 0) < 0) return {};
    return image;
}

}  // namespace imageio
