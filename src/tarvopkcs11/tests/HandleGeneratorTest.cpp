/*
 * Exercises the process-wide handle generator: distinct handles, what a release changes,
 * destruction and re-creation, use from many threads, process exit and fork. Handles come from the
 * one generator that instance() creates on demand, and destroy() ends it, so tests that count
 * issued handles must begin from a destroyed one. A released handle stops being in use but still
 * counts as issued, which is how reissue is ruled out. After a fork, the child must call
 * forgetAfterFork() before it touches the generator.
 */
#include "HandleGenerator.h"
#include "P11Object.h"

#include <chrono>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "qvtest/Fork.h"
#include "qvtest/HangReport.h"

using pkcs11::HandleGenerator;

namespace
{

// Destroying on both sides of a test keeps handles drawn elsewhere in the process out of its
// issuedCount() checks.
class HandleGeneratorTest : public ::testing::Test
{
protected:
    void SetUp() override { HandleGenerator::destroy(); }
    void TearDown() override { HandleGenerator::destroy(); }
};

TEST_F(HandleGeneratorTest, ThousandHandlesAreDistinctAndNonZero)
{
    std::set<CK_ULONG> seen;
    for (int i = 0; i < 1000; ++i) {
        CK_ULONG h = HandleGenerator::instance().newHandle();
        EXPECT_NE(CK_INVALID_HANDLE, h);
        // Handles must fit in 32 bits even where CK_ULONG is 64 bits wide.
        EXPECT_LE(h, 0xFFFFFFFFUL);
        EXPECT_TRUE(seen.insert(h).second) << h;
        // Odd rounds give their handle back, 500 of the 1000, yet the final count is still 1000
        // because a release doesn't lower it.
        if (i % 2)
            HandleGenerator::instance().releaseHandle(h);
    }
    EXPECT_EQ(1000u, HandleGenerator::instance().issuedCount());
}

TEST_F(HandleGeneratorTest, ReleasedHandleStaysInTheSetAndIsNotReissued)
{
    HandleGenerator &g = HandleGenerator::instance();
    CK_ULONG h = g.newHandle();
    EXPECT_TRUE(g.isInUse(h));
    g.releaseHandle(h);
    EXPECT_FALSE(g.isInUse(h));
    EXPECT_EQ(1u, g.issuedCount());
    for (int i = 0; i < 20000; ++i)
        ASSERT_NE(h, g.newHandle());
}

TEST_F(HandleGeneratorTest, UnknownOrRepeatedReleaseChangesNothing)
{
    HandleGenerator &g = HandleGenerator::instance();
    CK_ULONG kept = g.newHandle();
    CK_ULONG released = g.newHandle();
    g.releaseHandle(released);
    // The last two values are near misses of the live handle: one differs in the lowest bit, the
    // other only above the low 32 bits, so a lookup that cut the value to 32 bits would release
    // kept.
    const CK_ULONG unknown[] = {CK_INVALID_HANDLE, released, ~0UL, kept ^ 1UL, kept + 0x100000000UL};
    for (CK_ULONG h : unknown) {
        // Releasing a value equal to kept would be a genuine release and would break the checks
        // below.
        if (h == kept)
            continue;
        g.releaseHandle(h);
        EXPECT_EQ(2u, g.issuedCount()) << h;
        EXPECT_TRUE(g.isInUse(kept)) << h;
        EXPECT_FALSE(g.isInUse(released)) << h;
    }
}

TEST_F(HandleGeneratorTest, DestroyThenInstanceGivesAnEmptyGenerator)
{
    HandleGenerator::instance().newHandle();
    HandleGenerator::instance().newHandle();
    HandleGenerator::destroy();
    HandleGenerator::destroy(); // a second destroy finds nothing
    EXPECT_EQ(0u, HandleGenerator::instance().issuedCount());
}

TEST_F(HandleGeneratorTest, ReleaseAfterDestroyCreatesNoGenerator)
{
    CK_ULONG h = HandleGenerator::instance().newHandle();
    HandleGenerator::release(h);
    EXPECT_FALSE(HandleGenerator::instance().isInUse(h));
    CK_ULONG late = HandleGenerator::instance().newHandle();
    HandleGenerator::destroy();
    HandleGenerator::release(late); // an object outliving the generator
    EXPECT_EQ(0u, HandleGenerator::instance().issuedCount());
}

TEST_F(HandleGeneratorTest, ThreadsNeverReceiveTheSameHandle)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed; the lists are read after the joins.
    std::vector<std::vector<CK_ULONG>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // No generator exists when the threads start, so their first calls also compete to
                // create it.
                CK_ULONG h = HandleGenerator::instance().newHandle();
                drawn[t].push_back(h);
                if (i % 3 == 0)
                    HandleGenerator::instance().releaseHandle(h);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    std::set<CK_ULONG> all;
    for (const auto &list : drawn)
        for (CK_ULONG h : list) {
            EXPECT_NE(CK_INVALID_HANDLE, h);
            EXPECT_TRUE(all.insert(h).second) << h;
        }
    // 8 threads times 2000 draws gives 16000; handles drawn from a second generator would be
    // missing from this count.
    EXPECT_EQ(size_t(kThreads * kPerThread), HandleGenerator::instance().issuedCount());
}

// The process ends with a generator alive: the exit handler frees it, and the
// leak checker, which runs later, finds nothing. An object that outlives the
// handler gives its handle back without bringing a generator back.
TEST(HandleGeneratorExitTest, ExitWithALiveGeneratorIsClean)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit handlers and static destructors run in reverse order of registration. The pointer is
    // declared before the first instance() call, so a handler registered by that call runs before
    // the object is destroyed.
    EXPECT_EXIT(
        {
            static std::unique_ptr<pkcs11::P11Object> outlivesTheHandler;
            HandleGenerator::instance().newHandle();
            outlivesTheHandler.reset(new pkcs11::P11Object());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A fork while other threads draw handles and hold the C library's
// time-zone lock (every core kept busy in localtime_r), so the generator's
// lock and the time-zone lock are often held at that moment: the child
// takes neither before its first handle, so it never waits for a lock that
// a vanished thread holds.
TEST(HandleGeneratorForkTest, ChildStartsFreshWithoutInheritedLocks)
{
    QVTEST_SKIP_THREADED_FORK_UNDER_ASAN();
    constexpr int kRounds = 200;
    HandleGenerator::destroy();
    // Gives the parent at least one issued handle, so a child that kept the inherited generator
    // would not count 0.
    HandleGenerator::instance().newHandle();
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    busy.emplace_back([&stop] {
        while (!stop.load())
            HandleGenerator::instance().releaseHandle(HandleGenerator::instance().newHandle());
    });
    // hardware_concurrency() may return 0 when the number is unknown; one thread still runs then.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i)
        busy.emplace_back([&stop] {
            tm local{};
            for (time_t t = 0; !stop.load(); t += 3607)
                localtime_r(&t, &local);
        });
    for (int round = 0; round < kRounds; ++round) {
        pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            HandleGenerator::forgetAfterFork();
            alarm(60); // ends a stuck child should the parent be gone
            HandleGenerator &g = HandleGenerator::instance();
            int code = g.issuedCount() == 0 && g.newHandle() != CK_INVALID_HANDLE ? 0 : 3;
            // _exit skips exit handlers and stdio flushing, which could wait on inherited locks or
            // write the parent's buffered output again.
            _exit(code);
        }
        int status = 0;
        const bool ended =
            qvtest::waitForChild(child, status, std::chrono::seconds(10), "round " + std::to_string(round));
        if (!ended) {
            ADD_FAILURE() << "round " << round << ": the child did not end";
            // Leaves the loop rather than the test, since the busy threads must still be stopped
            // and joined: destroying a joinable std::thread terminates the process.
            break;
        }
        EXPECT_TRUE(WIFEXITED(status)) << "round " << round << " status " << status;
        EXPECT_EQ(0, WEXITSTATUS(status)) << "round " << round;
    }
    stop = true;
    for (auto &thread : busy)
        thread.join();
    // This test has no fixture, so it removes its generator itself.
    HandleGenerator::destroy();
}

} // namespace
