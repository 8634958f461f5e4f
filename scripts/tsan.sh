#!/usr/bin/env bash
# Builds the core and the C++ tests with ThreadSanitizer and runs the tests of the code
# that runs on several threads (the thread pool, the banded detector, the buffer that
# quantile calls share, and the capture of the codecs' messages). Any data race or
# lock-order report fails the run (tests/sanitizer/tsan.supp lists third-party findings).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_TSAN=ON -DKESTRIX_BUILD_MODULE=OFF >/dev/null
cmake --build build/tsan

# The twelve-megapixel comparison would take minutes under the sanitizer and runs the
# same code as the smaller images. The fork test starts threads in a child of a process
# with threads, which the sanitizer refuses unless told that this is expected. The tests
# run in two halves at once, one a core (the first half's output follows the second's).
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/tests/sanitizer/tsan.supp"
half() {
    GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX="$1" build/tsan/tests/cpp/kestrix_tests \
        --gtest_filter='ThreadPool.*:ScratchBuffer.*:Canny.*:CaptureMessages.*:Classic.AMask*:Options/Classic.BandsAndStrips*:Stages.EightAndSixteen*:-Canny.TwelveMegapixels'
}
half 0 > build/tsan/first-half.log 2>&1 &
first=$!
status=0
half 1 || status=$?
first_status=0
wait "$first" || first_status=$?
cat build/tsan/first-half.log
[ "$first_status" = 0 ] && [ "$status" = 0 ]
