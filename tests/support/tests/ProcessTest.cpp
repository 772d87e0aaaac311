#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qvtest/Process.h"

namespace
{

// A child whose threads all spin, each counting in memory it shares with
// the test: once stopProcess has returned, no count moves any more.
TEST(StopProcess, EveryThreadHasStoppedWhenItReturns)
{
    constexpr int kThreads = 4;
    void *shared = mmap(nullptr, sizeof(std::atomic<long>) * kThreads, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto *counts = new (shared) std::atomic<long>[kThreads]();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([counts, i] {
                for (;;)
                    counts[i].fetch_add(1, std::memory_order_relaxed);
            });
        for (auto &thread : threads)
            thread.join();
        _exit(0);
    }
    // Every thread has begun counting.
    for (int i = 0; i < kThreads; ++i)
        while (counts[i].load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

    EXPECT_TRUE(qvtest::stopProcess(child));
    long before[kThreads];
    for (int i = 0; i < kThreads; ++i)
        before[i] = counts[i].load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(counts[i].load(), before[i]) << "thread " << i;

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    munmap(shared, sizeof(std::atomic<long>) * kThreads);
    // No process group is ever stopped by mistake.
    EXPECT_FALSE(qvtest::stopProcess(0));
    EXPECT_FALSE(qvtest::stopProcess(-1));
}

} // namespace
