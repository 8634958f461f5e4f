// The one NaN that results hold.
//
// Which NaN an operation returns when it meets NaN or computes inf - inf, 0 × inf or
// sqrt of a NaN depends on the CPU (x86 makes a negative NaN, ARM a positive one), on
// which operand the compiler put first, and on the vector width: IEEE 754 leaves it
// open. So every kernel replaces each NaN it writes by this positive quiet NaN (bits
// 0x7fc00000), in the register before the store; its plain definition does the same,
// and the results keep the same bits on every CPU, instruction set and thread count.
#pragma once

#include <bit>
#include <cstdint>

#include "tensor/simd.hpp"

namespace tensor {

inline constexpr std::uint32_t canonical_nan_bits = 0x7fc00000u;
// The bits of +infinity: those of every finite value without its sign lie below them,
// those of every NaN above.
inline constexpr std::uint32_t infinity_bits = 0x7f800000u;

// v itself, or the canonical NaN when v is any NaN. A compare and a select, so that loops
// of it vectorise.
KESTRIX_INLINE float canonical(float v) {
    return v == v ? v : std::bit_cast<float>(canonical_nan_bits);
}

}  // namespace tensor
