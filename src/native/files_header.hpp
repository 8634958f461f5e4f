// An image file's width and height read from its header, without decoding it, so that a
// file too large to hold in memory is refused before its pixels are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrix::native {

struct ImageExtent {
    std::uint32_t width;
    std::uint32_t height;
};

// The extent of PNG, JPEG, TIFF (and BigTIFF; its first image), BMP, WebP, PNM (PBM, PGM,
// PPM, PAM, PFM) and Sun raster data; nullopt for any other data or a header that does
// not hold it.
std::optional<ImageExtent> header_extent(const unsigned char* data, std::size_t size);

}  // namespace kestrix::native
