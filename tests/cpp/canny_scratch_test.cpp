// The whole-image buffer of quantile thresholds: large enough, reused by the next call,
// and never handed to two users at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "canny/canny_scratch.hpp"

using vision::detail::ScratchBuffer;

namespace {

constexpr std::size_t megabyte = std::size_t{1} << 20;

TEST(ScratchBuffer, HoldsWhatIsAskedInWholeAlignedPages) {
    for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, 2 * megabyte, 2 * megabyte + 1, 7 * megabyte}) {
        const ScratchBuffer buffer(bytes);
        EXPECT_GE(buffer.size(), std::max(bytes, std::size_t{1}));
        EXPECT_EQ(buffer.size() % (2 * megabyte), 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % (2 * megabyte), 0u);
        std::memset(buffer.data(), 0xab, buffer.size());  // every byte is the caller's
    }
}

TEST(ScratchBuffer, RefusesASizeItCannotRoundToPages) {
    for (std::size_t past : {std::size_t{0}, std::size_t{1}, 2 * megabyte - 1})
        EXPECT_THROW(ScratchBuffer(std::numeric_limits<std::size_t>::max() - past), std::bad_alloc);
}

TEST(ScratchBuffer, TheNextCallReusesTheLastReleased) {
    std::size_t released = 0;
    {
        const ScratchBuffer large(9 * megabyte);
        released = large.size();
    }
    // A fresh buffer for 1 MB would be one page of 2 MB.
    const ScratchBuffer small(megabyte);
    EXPECT_GE(small.size(), released);
    const ScratchBuffer another(megabyte);  // the kept one is taken: a fresh one
    EXPECT_NE(another.data(), small.data());
}

TEST(ScratchBuffer, ThreadsAtOnceEachGetTheirOwn) {
    std::vector<std::thread> threads;
    std::vector<int> damaged(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &damaged] {
            for (int round = 0; round < 20; ++round) {
                const ScratchBuffer buffer(std::size_t(1 + (t + round) % 3) * megabyte);
                auto* bytes = static_cast<unsigned char*>(buffer.data());
                const auto mark = static_cast<unsigned char>(t + 1);
                std::memset(bytes, mark, buffer.size());
                std::this_thread::yield();
                for (std::size_t n = 0; n < buffer.size(); n += 4096) damaged[std::size_t(t)] += bytes[n] != mark;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(damaged, std::vector<int>(4, 0));
}

}  // namespace
