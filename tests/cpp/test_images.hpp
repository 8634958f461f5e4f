// Images for the kernel tests, a bit-for-bit comparison that names the first difference,
// and a capture of standard output.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "stages/stages.hpp"

namespace test_images {

using vision::Image;

// Integers (so ties and plateaus are common), negatives, and with `special_odds` > 0 one
// pixel in about special_odds / 5 that is huge, NaN, infinite or -0.
inline Image random_image(int rows, int cols, std::mt19937& rng, int special_odds) {
    Image image = Image::uninitialized(rows, cols);
    std::uniform_int_distribution<int> level(-30, 90), pick(0, std::max(special_odds, 1) - 1);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 3e38f, -0.0f};
    for (int i = 0; i < image.length(); ++i) {
        const int p = pick(rng);
        image.data()[i] = special_odds > 0 && p < 5 ? specials[p] : static_cast<float>(level(rng)) * 2.5f;
    }
    return image;
}

// Empty when the two are the same bit for bit (NaN and signed zeros included), else where
// and how they first differ.
inline std::string first_difference(const Image& actual, const Image& expected) {
    std::ostringstream out;
    out.precision(9);
    if (actual.rank() != expected.rank() || actual.dims()[0] != expected.dims()[0] ||
        actual.dims()[1] != expected.dims()[1]) {
        out << "shapes differ";
        return out.str();
    }
    for (int i = 0; i < actual.dims()[0]; ++i)
        for (int j = 0; j < actual.dims()[1]; ++j) {
            const float a = actual.element(i, j), e = expected.element(i, j);
            if (std::bit_cast<std::uint32_t>(a) != std::bit_cast<std::uint32_t>(e)) {
                out << "first difference at (" << i << ", " << j << "): " << a << " (0x" << std::hex
                    << std::bit_cast<std::uint32_t>(a) << ") != " << e << " (0x" << std::bit_cast<std::uint32_t>(e)
                    << ")";
                return out.str();
            }
        }
    return "";
}

// Collects what is written to std::cout while it lives (the blur's trace lines).
class CapturedStdout {
public:
    CapturedStdout() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
    ~CapturedStdout() { std::cout.rdbuf(saved_); }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    std::string text() const { return sink_.str(); }

private:
    std::ostringstream sink_;
    std::streambuf* saved_;
};

}  // namespace test_images
