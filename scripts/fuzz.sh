#!/usr/bin/env bash
# Builds the libFuzzer target tests/fuzz/stages_fuzz.cpp with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, replays the kept regression inputs, then fuzzes for SECONDS
# (default 60). A crash input is written to tests/fuzz/regressions/ to be kept.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

has_fuzzer_runtime() {
    command -v clang++ >/dev/null && [ -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]
}
if ! has_fuzzer_runtime; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    # The runtime package is versioned on Debian 12 and unversioned later.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends clang libclang-rt-dev >/dev/null 2>&1 ||
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev >/dev/null
fi

mkdir -p build/fuzz/corpus tests/fuzz/regressions
clang++ -std=c++20 -O1 -g -Isrc -ffp-contract=off -fno-math-errno \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    tests/fuzz/stages_fuzz.cpp src/tensor/{tensor,text,conv,simd}.cpp \
    src/stages/{gaussian_blur,sobel_operator,non_max_suppression,double_threshold,hysterisis}.cpp \
    -o build/fuzz/stages_fuzz

if compgen -G "tests/fuzz/regressions/*" >/dev/null; then
    build/fuzz/stages_fuzz tests/fuzz/regressions/*
fi
build/fuzz/stages_fuzz -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 \
    -artifact_prefix=tests/fuzz/regressions/ build/fuzz/corpus
