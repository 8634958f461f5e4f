#include "imageio/jpeg_check.hpp"

#include <cstring>

namespace imageio {

namespace {

constexpr unsigned char marker_prefix = 0xFF, start_of_image = 0xD8, end_of_image = 0xD9, start_of_scan = 0xDA;

// Markers that stand alone, without a length: restart markers, TEM and start of image.
bool stands_alone(unsigned char code) { return (code >= 0xD0 && code <= 0xD8) || code == 0x01; }

// The position of the next marker at or after `i` in entropy-coded data, where 0xFF 0x00
// is a stuffed data byte and restart markers belong to the data; `size` when there is none.
std::size_t next_marker(const unsigned char* data, std::size_t size, std::size_t i) {
    while (i + 1 < size) {
        const void* found = std::memchr(data + i, marker_prefix, size - i - 1);
        if (found == nullptr) return size;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - data);
        const unsigned char code = data[i + 1];
        if (code != 0x00 && !(code >= 0xD0 && code <= 0xD7)) return i;
        i += 2;
    }
    return size;
}

}  // namespace

bool is_jpeg(const unsigned char* data, std::size_t size) {
    return size >= 2 && data[0] == marker_prefix && data[1] == start_of_image;
}

bool jpeg_is_complete(const unsigned char* data, std::size_t size) {
    std::size_t i = 2;
    while (i + 1 < size) {
        // libjpeg skips stray bytes before a marker; so does this walk.
        if (data[i] != marker_prefix) {
            i = next_marker(data, size, i);
            continue;
        }
        const unsigned char code = data[i + 1];
        if (code == end_of_image) return true;
        if (code == marker_prefix || stands_alone(code)) {
            i += code == marker_prefix ? 1 : 2;  // fill byte, or a marker without length
            continue;
        }
        if (i + 3 >= size) return false;
        i += 2 + ((std::size_t{data[i + 2]} << 8) | data[i + 3]);
        if (code == start_of_scan) i = next_marker(data, size, i);
    }
    return false;
}

}  // namespace imageio
