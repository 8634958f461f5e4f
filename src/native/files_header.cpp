/*
 * Finds an image's width and height by trying one small reader per format on the same borrowed
 * bytes. Each reader checks its format's signature, locates the two fields and passes them to
 * extent, which turns missing, zero or oversized values into nullopt. Multi-byte fields go through
 * Bytes::number, so truncated data also ends in nullopt. The first reader to return an extent
 * wins.
 */
#include "native/files_header.hpp"

#include <cstring>
#include <string_view>

namespace kestrix::native {

namespace {

// Bounds-checked reads of unsigned integers in either byte order.
class Bytes {
public:
    // Borrows the data, which must outlive this object.
    Bytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t size() const { return size_; }

    bool starts_with(std::string_view prefix, std::size_t at = 0) const {
        // The remaining length is found by subtraction after at is checked, since at +
        // prefix.size() could wrap around.
        return at <= size_ && prefix.size() <= size_ - at && std::memcmp(data_ + at, prefix.data(), prefix.size()) == 0;
    }

    // `count` bytes at `at`, most significant first (`big`) or last; nullopt past the end.
    std::optional<std::uint64_t> number(std::size_t at, std::size_t count, bool big) const {
        if (at > size_ || count > size_ - at) return std::nullopt;
        std::uint64_t value = 0;
        // The bytes 01 02 give 258 with big set and 513 without. A count above 8 would push the
        // leading bytes out of the value.
        for (std::size_t i = 0; i < count; ++i) value = value << 8 | data_[at + (big ? i : count - 1 - i)];
        return value;
    }

    // Unchecked, unlike number: the caller must have compared at with size() first.
    unsigned char operator[](std::size_t at) const { return data_[at]; }

    const unsigned char* data() const { return data_; }

private:
    const unsigned char* data_;
    std::size_t size_;
};

std::optional<ImageExtent> extent(std::uint64_t width, std::uint64_t height) {
    // The limit check comes before the casts, which would otherwise wrap a 64-bit TIFF value into
    // a plausible small one.
    if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) return std::nullopt;
    return ImageExtent{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::optional<ImageExtent> extent(std::optional<std::uint64_t> width, std::optional<std::uint64_t> height) {
    if (!width || !height) return std::nullopt;
    return extent(*width, *height);
}

std::optional<ImageExtent> png(const Bytes& b) {
    // An 8-byte signature and a 4-byte chunk length put the chunk name at 12, the width at 16 and
    // the height at 20.
    if (!b.starts_with("\x89PNG\r\n\x1a\n") || !b.starts_with("IHDR", 12)) return std::nullopt;
    return extent(b.number(16, 4, true), b.number(20, 4, true));
}

bool is_start_of_frame(unsigned char marker) {
    // SOF0-SOF15 but DHT (C4), JPG (C8) and DAC (CC), which share the range.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Walks the marker segments from the start until a frame header gives the size.
std::optional<ImageExtent> jpeg(const Bytes& b) {
    if (!b.starts_with("\xff\xd8")) return std::nullopt;
    std::size_t at = 2;
    while (at < b.size()) {
        if (b[at] != 0xff) return std::nullopt;
        while (at < b.size() && b[at] == 0xff) ++at;  // fill bytes
        if (at >= b.size()) return std::nullopt;
        const unsigned char marker = b[at++];
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;  // no length
        if (marker == 0xd9 || marker == 0xda) return std::nullopt;          // no frame before the scan
        // The length counts its own two bytes, so adding it to at lands on the next marker: at 4
        // with length 16 leads to 20. In a frame header, a precision byte follows, then the height
        // at 3 and the width at 5. Less than 2 is malformed.
        const auto length = b.number(at, 2, true);
        if (!length || *length < 2) return std::nullopt;
        // A height of 0 is given later, in a DNL segment: unknown here.
        if (is_start_of_frame(marker)) return extent(b.number(at + 5, 2, true), b.number(at + 3, 2, true));
        at += *length;
    }
    return std::nullopt;
}

// TIFF and BigTIFF: the ImageWidth and ImageLength entries of the first directory.
std::optional<ImageExtent> tiff(const Bytes& b) {
    bool big;
    if (b.starts_with("MM"))
        big = true;
    else if (b.starts_with("II"))
        big = false;
    else
        return std::nullopt;
    const auto version = b.number(2, 2, big);
    // A missing version also fails here, because an empty optional differs from both numbers.
    if (version != 42u && version != 43u) return std::nullopt;
    const bool wide = version == 43u;  // BigTIFF: 8-byte offsets and counts
    const auto first = wide ? b.number(8, 8, big) : b.number(4, 4, big);
    // Bounding the offset by the data size also keeps the additions below from overflowing.
    if (!first || *first > b.size()) return std::nullopt;
    const std::size_t directory = static_cast<std::size_t>(*first);
    const auto entries = b.number(directory, wide ? 8 : 2, big);
    if (!entries) return std::nullopt;
    // A classic entry is tag 2, type 2, count 4 and value 4 bytes, 12 in all; BigTIFF widens count
    // and value to 8 each, giving 20.
    const std::size_t entry_size = wide ? 20 : 12, start = directory + (wide ? 8 : 2);
    std::optional<std::uint64_t> width, height;
    // The entry count comes from the file, so the loop also stops at the last entry that fits
    // whole. With a classic directory at 8, entries start at 10 and the first needs 22 bytes.
    for (std::uint64_t n = 0; n < *entries && start + (n + 1) * entry_size <= b.size(); ++n) {
        const std::size_t entry = start + static_cast<std::size_t>(n) * entry_size;
        const auto tag = b.number(entry, 2, big), type = b.number(entry + 2, 2, big);
        // SHORT, LONG or LONG8, held in the entry's own value field (left-justified).
        const std::size_t bytes = type == 3u ? 2 : type == 4u ? 4 : type == 16u ? 8 : 0;
        // Other types are skipped, as is an 8-byte value in a classic entry, whose field holds
        // only 4.
        if (bytes == 0 || bytes > (wide ? 8u : 4u)) continue;
        const auto value = b.number(entry + (wide ? 12 : 8), bytes, big);
        if (tag == 256u) width = value;
        if (tag == 257u) height = value;
    }
    return extent(width, height);
}

std::optional<ImageExtent> bmp(const Bytes& b) {
    if (!b.starts_with("BM")) return std::nullopt;
    const auto header = b.number(14, 4, false);
    if (header == 12u) return extent(b.number(18, 2, false), b.number(20, 2, false));  // OS/2 1.x
    const auto width = b.number(18, 4, false), height = b.number(22, 4, false);
    // Both fields are signed but read as unsigned, so values from 0x80000000 up are negative. A
    // negative width is refused; a height of 0xffffff38 stands for -200 and gives 200 rows.
    if (!width || !height || *width >= 0x80000000u) return std::nullopt;
    // A negative height is a picture stored top row first.
    const std::uint64_t rows = *height >= 0x80000000u ? 0x100000000u - *height : *height;
    return extent(*width, rows);
}

std::optional<ImageExtent> webp(const Bytes& b) {
    if (!b.starts_with("RIFF") || !b.starts_with("WEBP", 8)) return std::nullopt;
    if (b.starts_with("VP8 ", 12)) {  // lossy: after the frame tag and its start code
        if (!b.starts_with("\x9d\x01\x2a", 23)) return std::nullopt;
        const auto width = b.number(26, 2, false), height = b.number(28, 2, false);
        if (!width || !height) return std::nullopt;
        // The low 14 bits are the size; the top two hold a scaling hint and are masked off.
        return extent(*width & 0x3fff, *height & 0x3fff);
    }
    if (b.starts_with("VP8L", 12)) {  // lossless: 14 bits each, less one
        const auto bits = b.number(21, 4, false);
        // The size test must precede b[20], which is not bounds-checked.
        if (b.size() < 21 || b[20] != 0x2f || !bits) return std::nullopt;
        // Width 640 is stored as 639 in the low 14 bits, and height 480 as 479 in the 14 above
        // them.
        return extent((*bits & 0x3fff) + 1, (*bits >> 14 & 0x3fff) + 1);
    }
    if (b.starts_with("VP8X", 12)) {  // extended: the canvas, 24 bits each, less one
        const auto width = b.number(24, 3, false), height = b.number(27, 3, false);
        if (!width || !height) return std::nullopt;
        return extent(*width + 1, *height + 1);
    }
    return std::nullopt;
}

// The text tokens of a PNM header, comments (# to the end of the line) left out.
class Tokens {
public:
    Tokens(const Bytes& b, std::size_t at) : b_(b), at_(at) {}

    // Returns an empty token at the end of the data. A token stops after 32 bytes, so binary data
    // cannot yield an endless one; the rest comes back as the next token.
    std::string_view next() {
        for (;;) {
            while (at_ < b_.size() && is_space(b_[at_])) ++at_;
            if (at_ >= b_.size() || b_[at_] != '#') break;
            while (at_ < b_.size() && b_[at_] != '\n' && b_[at_] != '\r') ++at_;
        }
        const std::size_t start = at_;
        while (at_ < b_.size() && !is_space(b_[at_]) && at_ - start < 32) ++at_;
        return {reinterpret_cast<const char*>(b_.data()) + start, at_ - start};
    }

    std::optional<std::uint64_t> number() {
        const std::string_view token = next();
        // Ten digits reach at most 9999999999, which fits 64 bits; extent then refuses what
        // exceeds 32.
        if (token.empty() || token.size() > 10) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : token) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    }

private:
    static bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

    // A reference, so the Bytes object must outlive the tokens.
    const Bytes& b_;
    std::size_t at_;
};

std::optional<ImageExtent> pnm(const Bytes& b) {
    if (b.size() < 3 || b[0] != 'P') return std::nullopt;
    const unsigned char kind = b[1];
    Tokens tokens(b, 2);
    if ((kind >= '1' && kind <= '6') || kind == 'F' || kind == 'f') {
        // Read into a variable first because C++ leaves the evaluation order of arguments open,
        // and width and height could swap.
        const auto width = tokens.number();
        return extent(width, tokens.number());
    }
    if (kind != '7') return std::nullopt;
    std::optional<std::uint64_t> width, height;  // PAM: named header lines up to ENDHDR
    // The empty token ends the loop when ENDHDR never comes. Other header names and their values
    // pass through unused.
    for (std::string_view token = tokens.next(); !token.empty() && token != "ENDHDR"; token = tokens.next()) {
        if (token == "WIDTH") width = tokens.number();
        if (token == "HEIGHT") height = tokens.number();
    }
    return extent(width, height);
}

std::optional<ImageExtent> sun_raster(const Bytes& b) {
    if (!b.starts_with("\x59\xa6\x6a\x95")) return std::nullopt;
    // Both fields are big-endian and directly follow the 4-byte signature.
    return extent(b.number(4, 4, true), b.number(8, 4, true));
}

}  // namespace

std::optional<ImageExtent> header_extent(const unsigned char* data, std::size_t size) {
    const Bytes bytes(data, size);
    // A reader that recognises its format but finds no size does not end the search; the remaining
    // ones still run.
    for (const auto reader : {png, jpeg, tiff, bmp, webp, pnm, sun_raster})
        if (auto found = reader(bytes)) return found;
    return std::nullopt;
}

}  // namespace kestrix::native
