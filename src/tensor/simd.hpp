// Run-time choice of the widest vector instructions this CPU runs.
//
// Fast kernels are plain loops that the compiler vectorises. A kernel is written as an
// always-inline function and handed to run(), which inlines it into one of three
// functions compiled for SSE2 (every x86-64), AVX2 or AVX-512. The compiler never
// reorders or fuses floating-point operations (-ffp-contract=off, no fast-math), so all
// three give the same bits; only their width differs.
#pragma once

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

}  // namespace simd
