/*
 * Tests the rules HandlePool keeps for the handles it issues: never zero, never the same value
 * twice even after a release, and at most 32 bits wide. A Script replaces the random source where
 * exact draws matter; the other tests use the pool's own source, from one thread and from eight.
 */
#include <boost/thread/latch.hpp>
#include <cstdint>
#include <deque>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "iso24727/management/connection/HandlePool.h"

namespace
{

using iso24727::management::connection::HandlePool;

// Hands out a scripted sequence and counts the draws.
struct Script {
    std::deque<std::uint32_t> values;
    int draws = 0;
    // The lambda holds a pointer to this Script, so the Script must outlive the pool. It also
    // needs enough values, as front() on an empty deque is undefined.
    HandlePool::DrawSource source()
    {
        return [this] {
            ++draws;
            const std::uint32_t value = values.front();
            values.pop_front();
            return value;
        };
    }
};

TEST(HandlePool, RedrawsZeroAndEveryValueIssuedBefore)
{
    Script script;
    // The first next() skips 0 and takes 17: 2 draws. The second skips 0 and 17 and takes 99: 5
    // draws. The third skips 17, although released, and 99, and takes 5: 8 draws.
    script.values = {0, 17, 0, 17, 99, 17, 99, 5};
    HandlePool pool(script.source());
    EXPECT_EQ(pool.next(), 17ul);
    EXPECT_EQ(script.draws, 2);
    EXPECT_EQ(pool.next(), 99ul); // 0 and the issued 17 redrawn
    EXPECT_EQ(script.draws, 5);
    pool.release(17);
    // A released handle is never issued again either.
    EXPECT_EQ(pool.next(), 5ul);
    EXPECT_EQ(script.draws, 8);
}

TEST(HandlePool, ReleaseOfUnknownOrReleasedHandlesChangesNothing)
{
    Script script;
    script.values = {1, 2, 3};
    HandlePool pool(script.source());
    const unsigned long a = pool.next();
    const unsigned long b = pool.next();
    EXPECT_TRUE(pool.isInUse(a));
    // 3 is the next value in the script: releasing it early must not mark it as issued, so the
    // last next() still returns it.
    const unsigned long unknown[] = {0ul, 3ul, 0xFFFFFFFFul, 0x100000001ul};
    for (unsigned long handle : unknown) {
        pool.release(handle);
        EXPECT_FALSE(pool.isInUse(handle));
    }
    // 0x100000001 must not be cut down to handle 1.
    EXPECT_TRUE(pool.isInUse(a));
    pool.release(a);
    pool.release(a);
    EXPECT_FALSE(pool.isInUse(a));
    EXPECT_TRUE(pool.isInUse(b));
    EXPECT_EQ(pool.next(), 3ul);
}

TEST(HandlePool, RandomHandlesAreNonZeroAndDistinct)
{
    HandlePool pool;
    // Keeps released handles too, so a value that came back after its release would fail the
    // insert. Being sorted, it also gives the lowest and highest value for the spread check.
    std::set<unsigned long> seen;
    for (int i = 0; i < 20000; ++i) {
        const unsigned long handle = pool.next();
        ASSERT_NE(handle, 0ul);
        ASSERT_LE(handle, 0xFFFFFFFFul);
        ASSERT_TRUE(seen.insert(handle).second);
        if (i % 3 == 0)
            pool.release(handle);
    }
    // Not a counter: the values spread over the 32-bit space.
    EXPECT_GT(*seen.rbegin() - *seen.begin(), 0x80000000ul);
}

TEST(HandlePool, EightThreadsDrawDistinctHandles)
{
    HandlePool pool;
    const int threads = 8;
    const int perThread = 10000;
    // Sized before the threads start. Each thread appends only to its own list, so the pool is the
    // only thing they share.
    std::vector<std::vector<unsigned long>> drawn(threads);
    boost::latch go(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            go.count_down_and_wait();
            for (int i = 0; i < perThread; ++i) {
                drawn[t].push_back(pool.next());
                if (i % 2)
                    pool.release(drawn[t].back());
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    // Duplicates collapse in the set, so it reaches 8 times 10000 = 80000 entries only if all
    // drawn handles differ, including the half that was released.
    std::unordered_set<unsigned long> all;
    for (const auto &list : drawn) {
        for (unsigned long handle : list) {
            EXPECT_NE(handle, 0ul);
            all.insert(handle);
        }
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * perThread));
}

} // namespace
