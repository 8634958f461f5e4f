/*
 * Checks that `capture_messages` returns the text its callable writes to standard error and then
 * puts descriptor 2 back. The cases are several threads capturing at once, work that writes
 * nothing, and work that throws.
 */
#include "imageio/image_files_messages.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

// Identifies the file behind descriptor 2, so that comparing the value before and after a capture
// shows whether the descriptor was put back.
ino_t standard_error_inode() {
    struct stat status {};
    return ::fstat(2, &status) == 0 ? status.st_ino : 0;
}

// C stdio and C++ streams both write to descriptor 2, as libjpeg and OpenCV do.
TEST(CaptureMessages, EachThreadGetsWhatItsOwnWorkWrote) {
    constexpr int count = 8;
    std::vector<std::string> captured(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&captured, i] {
            // Repeating makes captures in different threads likely to overlap. Each round replaces
            // the thread's string, so the last one is compared.
            for (int round = 0; round < 20; ++round)
                captured[static_cast<std::size_t>(i)] = imageio::capture_messages([i] {
                    std::fprintf(stderr, "message %d\n", i);
                    std::cerr << "and " << i << std::endl;
                });
        });
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(captured[static_cast<std::size_t>(i)],
                  "message " + std::to_string(i) + "\nand " + std::to_string(i) + "\n");
}

TEST(CaptureMessages, StandardErrorIsTheSameAfterwards) {
    const ino_t before = standard_error_inode();
    EXPECT_EQ(imageio::capture_messages([] {}), "");
    EXPECT_EQ(standard_error_inode(), before);
}

TEST(CaptureMessages, AFailureOfTheWorkReachesTheCaller) {
    const ino_t before = standard_error_inode();
    // The exception must keep its type on the way out, and the descriptor must be restored on this
    // path too.
    EXPECT_THROW(imageio::capture_messages([] { throw std::range_error("from the work"); }), std::range_error);
    EXPECT_EQ(standard_error_inode(), before);
}

}  // namespace
