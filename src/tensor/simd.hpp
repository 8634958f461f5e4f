// Run-time choice of the widest vector instructions this CPU runs.
//
// Fast kernels are plain loops that the compiler vectorises. A kernel is written as an
// always-inline function and handed to run(), which inlines it into one of three
// functions compiled for SSE2 (every x86-64), AVX2 or AVX-512. The compiler never
// reorders or fuses floating-point operations (-ffp-contract=off, no fast-math), so all
// three give the same bits; only their width differs.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#define KESTRIX_INLINE __attribute__((always_inline)) inline
// The same for a kernel lambda: [&]() KESTRIX_KERNEL { ... }
#define KESTRIX_KERNEL __attribute__((always_inline))

namespace simd {

enum class Isa { baseline, avx2, avx512 };

// The widest instruction set that this CPU supports.
Isa best_isa();
// Every instruction set that this CPU supports, narrowest first (for tests).
std::vector<Isa> runnable_isas();
const char* name(Isa isa);

namespace detail {
template <typename Kernel>
__attribute__((target("avx512f,avx512bw,prefer-vector-width=512"))) void run_avx512(Kernel& kernel) {
    kernel();
}
template <typename Kernel>
__attribute__((target("avx2"))) void run_avx2(Kernel& kernel) {
    kernel();
}
template <typename Kernel>
void run_baseline(Kernel& kernel) {
    kernel();
}
}  // namespace detail

// Runs `kernel` (a lambda marked KESTRIX_KERNEL) compiled for `isa`.
template <typename Kernel>
void run(Isa isa, Kernel&& kernel) {
    switch (isa) {
        case Isa::avx512: return detail::run_avx512(kernel);
        case Isa::avx2: return detail::run_avx2(kernel);
        case Isa::baseline: return detail::run_baseline(kernel);
    }
}

// `lanes` floats, each operation on them rounded lane by lane as on a float: for kernels
// that write their vectors out by hand.
// (Spelled out for each width: the compiler drops the attribute on an alias template.)
template <int lanes>
struct FloatLanes;
template <>
struct FloatLanes<4> {
    typedef float type __attribute__((vector_size(16)));
};
template <>
struct FloatLanes<8> {
    typedef float type __attribute__((vector_size(32)));
};
template <>
struct FloatLanes<16> {
    typedef float type __attribute__((vector_size(64)));
};
template <int lanes>
using Floats = typename FloatLanes<lanes>::type;
// As many 32-bit integers, for the masks of comparisons of Floats (-1 where true).
template <int lanes>
struct IntLanes;
template <>
struct IntLanes<4> {
    typedef std::int32_t type __attribute__((vector_size(16)));
};
template <>
struct IntLanes<8> {
    typedef std::int32_t type __attribute__((vector_size(32)));
};
template <>
struct IntLanes<16> {
    typedef std::int32_t type __attribute__((vector_size(64)));
};
template <int lanes>
using Ints = typename IntLanes<lanes>::type;

// Runs `kernel`, a generic lambda marked KESTRIX_KERNEL whose argument is the number of
// float lanes its hand-written vectors should have (a std::integral_constant): 4, what
// SSE2 registers hold, 8 with AVX2, and `avx512_lanes` (8 or 16) with AVX-512. Each width
// is compiled only for the instruction sets that run it.
//
// Sixteen lanes are for kernels of arithmetic alone, or whose helpers are compiled for
// AVX-512 themselves. Helpers without a target are compiled, before they are inlined, for
// SSE2, and GCC then types a comparison of 16 floats as a vector of ints: where two such
// comparisons are combined (p & q), it cannot make that an operation on AVX-512's mask
// registers, and takes the lanes out one by one.
template <int avx512_lanes = 8, typename Kernel>
void run_lanes(Isa isa, Kernel&& kernel) {
    static_assert(avx512_lanes == 8 || avx512_lanes == 16);
    auto four = [&]() KESTRIX_KERNEL { kernel(std::integral_constant<int, 4>{}); };
    auto eight = [&]() KESTRIX_KERNEL { kernel(std::integral_constant<int, 8>{}); };
    auto widest = [&]() KESTRIX_KERNEL { kernel(std::integral_constant<int, avx512_lanes>{}); };
    switch (isa) {
        case Isa::avx512: return detail::run_avx512(widest);
        case Isa::avx2: return detail::run_avx2(eight);
        case Isa::baseline: return detail::run_baseline(four);
    }
}

}  // namespace simd
