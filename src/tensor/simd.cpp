/*
 * Probes the CPU on the first query and derives the list of runnable sets from that one cached
 * answer.
 */
#include "tensor/simd.hpp"

namespace simd {

Isa best_isa() {
    static const Isa best = [] {
        __builtin_cpu_init();
        // run_avx512 is compiled with both features, so a CPU with avx512f alone falls through to
        // the AVX2 test.
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return Isa::avx512;
        if (__builtin_cpu_supports("avx2")) return Isa::avx2;
        return Isa::baseline;
    }();
    return best;
}

std::vector<Isa> runnable_isas() {
    std::vector<Isa> isas{Isa::baseline};
    // An avx512 result passes this test and the next, giving all three sets.
    if (best_isa() != Isa::baseline) isas.push_back(Isa::avx2);
    if (best_isa() == Isa::avx512) isas.push_back(Isa::avx512);
    return isas;
}

const char* name(Isa isa) {
    switch (isa) {
        case Isa::avx512: return "avx512";
        case Isa::avx2: return "avx2";
        case Isa::baseline: return "baseline";
    }
    return "?";
}

}  // namespace simd
