// Whether JPEG data holds the whole of its image.
//
// libjpeg decodes a file cut short without an error (it warns, and fills the rows it never
// received with gray), so a truncated photo would pass for a readable one. The check walks
// the file's markers to the end-of-image marker, stepping over each segment by its length
// and over the entropy-coded data after each start of scan; bytes after the end marker
// (such as an appended video) are allowed.
#pragma once

#include <cstddef>

namespace imageio {

// True when `data` starts with a JPEG start-of-image marker.
bool is_jpeg(const unsigned char* data, std::size_t size);

// True when JPEG data reaches its end-of-image marker.
bool jpeg_is_complete(const unsigned char* data, std::size_t size);

}  // namespace imageio
