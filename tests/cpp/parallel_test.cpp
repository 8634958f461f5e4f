// The thread pool: every task once on no more threads than CPUs, failures passed on,
// several callers at once, and a forked child that still computes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tensor/parallel.hpp"

namespace {

// How many times each task ran, and on how many distinct threads.
struct Tally {
    // Atomics cannot be copied or moved, so the vector gets its full size in the constructor and
    // is never resized. The counts start at zero.
    std::vector<std::atomic<int>> runs;
    // Guards `threads` alone; the counts are atomic.
    std::mutex mutex;
    std::set<std::thread::id> threads;
    explicit Tally(int count) : runs(std::size_t(count)) {}
    // Called from several threads at once. The index must lie below the count given to the
    // constructor.
    void record(int t) {
        runs[std::size_t(t)].fetch_add(1);
        const std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
    }
};

TEST(ThreadPool, RunsEveryTaskOnceOnAtMostTheThreadsAsked) {
    for (int count : {0, 1, 2, 7, 100})
        for (int threads : {1, 2, 3, 8}) {
            Tally tally(count);
            parallel::for_each_task(count, threads, [&](int t) {
                // Long enough that helpers get a share.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                tally.record(t);
            });
            for (int t = 0; t < count; ++t) EXPECT_EQ(tally.runs[std::size_t(t)].load(), 1) << count << " " << t;
            // The limit is the least of the threads asked for, the tasks and the CPUs, so 2 tasks
            // on 8 threads may use at most 2. The outer `max` keeps it at 1 when there are no
            // tasks.
            EXPECT_LE(int(tally.threads.size()), std::max(1, std::min({threads, count, parallel::usable_cpus()})));
        }
}

TEST(ThreadPool, AHugeThreadCountUsesNoMoreThreadsThanCpus) {
    // With INT_MAX, adding even 1 to the thread count in an int would overflow.
    for (int threads : {1000, INT_MAX}) {
        Tally tally(300);
        parallel::for_each_task(300, threads, [&](int t) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            tally.record(t);
        });
        for (int t = 0; t < 300; ++t) EXPECT_EQ(tally.runs[std::size_t(t)].load(), 1) << t;
        EXPECT_LE(int(tally.threads.size()), parallel::usable_cpus());
    }
}

TEST(ThreadPool, OneThreadMeansTheCaller) {
    std::set<std::thread::id> seen;
    // The set is filled without a lock, which is correct only because one thread means that the
    // tasks run on the caller.
    parallel::for_each_task(5, 1, [&](int) { seen.insert(std::this_thread::get_id()); });
    EXPECT_EQ(seen, std::set{std::this_thread::get_id()});
}

TEST(ThreadPool, PassesOnTheFirstFailure) {
    for (int threads : {1, 4}) {
        std::atomic<int> ran{0};
        try {
            parallel::for_each_task(50, threads, [&](int t) {
                ++ran;
                if (t == 3) throw std::runtime_error("task 3 failed");
            });
            // Reached only if `for_each_task` returns normally, which would mean that the failure
            // was swallowed.
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "task 3 failed");
        }
        // How many tasks still run after the failure is left open, so only the upper limit is
        // checked.
        EXPECT_LE(ran.load(), 50);
        // The pool still serves later calls.
        std::atomic<int> later{0};
        parallel::for_each_task(10, threads, [&](int) { ++later; });
        EXPECT_EQ(later.load(), 10);
    }
}

TEST(ThreadPool, SeveralCallersAtOnce) {
    constexpr int callers = 6, count = 40;
    std::vector<long> sums(callers);
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) {
                std::vector<long> parts(count);
                // Each task writes its own slot, so no lock is needed. The sum below relies on the
                // call returning only once all tasks are done. Callers ask for 1 to 3 threads,
                // which mixes serial and shared work.
                parallel::for_each_task(count, 1 + c % 3, [&](int t) { parts[std::size_t(t)] = long{t} * (c + 1); });
                long sum = 0;
                for (long part : parts) sum += part;
                sums[std::size_t(c)] += sum;
            }
        });
    for (std::thread& t : threads) t.join();
    // The numbers 0 to 39 add up to 780, so caller 0 expects 20 * 780 = 15600 and caller 1 twice
    // that.
    for (int c = 0; c < callers; ++c) EXPECT_EQ(sums[std::size_t(c)], 20L * (c + 1) * count * (count - 1) / 2);
}

// Rounds that follow each other closely find the workers still looking for work; after a
// pause they have gone to sleep and must be woken.
TEST(ThreadPool, HelpersJoinRoundsCloseTogetherAndAfterAPause) {
    for (int pause_ms : {0, 20}) {
        for (int round = 0; round < 3; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            Tally tally(40);
            parallel::for_each_task(40, 4, [&](int t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                tally.record(t);
            });
            for (int t = 0; t < 40; ++t) ASSERT_EQ(tally.runs[std::size_t(t)].load(), 1) << pause_ms << " " << t;
            if (parallel::usable_cpus() > 1) {
                EXPECT_GT(tally.threads.size(), 1u) << "pause " << pause_ms << " ms";
            }
        }
    }
}

TEST(ThreadPool, AForkedChildComputes) {
    // The pool runs in the parent first, so the child inherits it without its workers.
    std::atomic<int> ran{0};
    parallel::for_each_task(8, 3, [&](int) { ++ran; });
    ASSERT_EQ(ran.load(), 8);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::atomic<int> in_child{0};
        parallel::for_each_task(64, 3, [&](int) { ++in_child; });
        // `_exit` skips exit handlers and stream flushing, so the child does not repeat the
        // parent's buffered output or go on with the remaining tests. The exit code is its only
        // report.
        _exit(in_child.load() == 64 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails the first condition. One that hangs would block in
    // `waitpid` above.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
