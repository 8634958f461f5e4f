// libFuzzer target: bytes choose a shape, values and an operation of the core or of the
// edge-detection stages; every fast kernel, on every instruction set this CPU runs, must
// match its plain definition bit for bit, and AddressSanitizer watches every access.
//
//   scripts/fuzz.sh [SECONDS]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>
#include <string>

#include "tensor/conv.hpp"
#include "tensor/text.hpp"
#include "stages/stages.hpp"

using simd::Isa;
using vision::Image;

namespace {

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    float value() {
        static const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(), 3e38f, -0.0f, 1e-40f};
        const std::uint8_t b = next();
        if (b < 12) return specials[b % 6];
        return static_cast<float>(static_cast<int>(b) - 60) * 2.5f;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_, at_ = 0;
};

bool same(const Image& a, const Image& b) {
    if (a.rank() != b.rank() || a.length() != b.length()) return false;
    for (int d = 0; d < a.rank(); ++d)
        if (a.dims()[d] != b.dims()[d]) return false;
    for (int i = 0; i < a.length(); ++i) {
        const float x = a.data()[i], y = b.data()[i];
        if (std::memcmp(&x, &y, sizeof x) != 0) return false;
    }
    return true;
}

template <typename Fast, typename Plain>
void check(Fast fast, Plain plain) {
    std::string plain_error;
    Image expected;
    try {
        expected = plain();
    } catch (const std::exception& e) {
        plain_error = e.what();
    }
    for (Isa isa : simd::runnable_isas()) {
        try {
            const Image actual = fast(isa);
            if (!plain_error.empty() || !same(actual, expected)) std::abort();
        } catch (const std::exception& e) {
            if (plain_error != e.what()) std::abort();
        }
    }
}

// Any shape of up to four axes, extents from -4 to large: construction either succeeds
// with an element array of exactly the extents' product or refuses it.
void fuzz_core(Bytes& in) {
    const int rank = in.next() % 5;
    int dims[4];
    std::int64_t exact = 1;
    for (int a = 0; a < rank; ++a) {
        const std::uint8_t b = in.next();
        dims[a] = b < 200 ? b % 9 - 4 : (1 << (b % 31));
        // Saturate far outside the int32 range, where the answer no longer changes.
        exact = std::clamp<std::int64_t>(exact * dims[a], -(std::int64_t{1} << 32), std::int64_t{1} << 32);
    }
    if (rank > 0 && exact > 1 << 20 && exact <= INT32_MAX) return;  // allowed, but too big to fuzz quickly
    try {
        Image t(rank, dims);
        if (rank > 0 && (exact < 0 || exact > INT32_MAX)) std::abort();  // must have been refused
        for (int i = 0; i < t.length(); ++i) t.data()[i] = in.value();
        if (tensor::to_text(Image(t)).rfind("tensor(", 0) != 0) std::abort();
        if (!same(t.mul(2.5f), t.mul(2.5f)) || t.div(3.0f).length() != t.length()) std::abort();
    } catch (const std::bad_array_new_length&) {
        if (rank == 0 || (exact >= 0 && exact <= INT32_MAX)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static std::ostringstream sink;
    std::cout.rdbuf(sink.rdbuf());  // the blur's trace lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    const int operation = in.next() % 8;
    if (operation == 7) {
        fuzz_core(in);
        return 0;
    }
    const int rows = in.next() % 24 + 1, cols = in.next() % 24 + 1;
    const float low = in.value(), high = in.value();
    Image image = Image::uninitialized(rows, cols);
    for (int i = 0; i < image.length(); ++i) image.data()[i] = in.value();
    Image kernel = Image::uninitialized(in.next() % 6 + 1, in.next() % 6 + 1);
    for (int i = 0; i < kernel.length(); ++i) kernel.data()[i] = in.value();
    const Image before(image);

    switch (operation) {
        case 0:
            check([&](Isa isa) { return tensor::detail::conv(image, kernel, isa); },
                  [&] { return tensor::reference::conv(image, kernel); });
            break;
        case 1:
            check([&](Isa isa) { return vision::detail::gaussian_blur(image, 1 + rows % 2, isa); },
                  [&] { return vision::reference::gaussian_blur(image, 1 + rows % 2); });
            break;
        case 2:
            check([&](Isa isa) { return vision::detail::sobel_operator(image, isa); },
                  [&] { return vision::reference::sobel_operator(image); });
            break;
        case 3:
            check([&](Isa isa) { return vision::detail::non_max_suppression(image, isa); },
                  [&] { return vision::reference::non_max_suppression(image); });
            break;
        case 4:
            check([&](Isa isa) { return vision::detail::double_threshold(image, low, high, isa); },
                  [&] { return vision::reference::double_threshold(image, low, high); });
            break;
        default:
            check([&](Isa isa) { return vision::detail::hysterisis(image, low, high, isa); },
                  [&] { return vision::reference::hysterisis(image, low, high); });
            break;
    }
    if (!same(image, before)) std::abort();  // inputs are never changed
    return 0;
}
