// The terminal's transaction lock: reentrant for its owner, levels that can
// be given back from another thread, and waiters served in the order they
// came.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "reader/TransactionLock.h"

namespace
{

using namespace std::chrono_literals;
using ifd::detail::TransactionLock;

TEST(TransactionLockTest, OwnerNestsOthersWaitForTheLastLevel)
{
    TransactionLock lock;
    lock.lock();
    lock.lock();
    EXPECT_EQ(lock.levels(), 2u);
    std::atomic<bool> got{false};
    auto other = std::async(std::launch::async, [&] {
        lock.lock();
        got = true;
        lock.unlock();
    });
    lock.unlock();
    EXPECT_EQ(other.wait_for(150ms), std::future_status::timeout);
    EXPECT_FALSE(got);
    lock.unlock();
    EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(got);
    EXPECT_EQ(lock.levels(), 0u);
}

TEST(TransactionLockTest, LevelsGivenBackFromAnotherThreadFreeTheLock)
{
    TransactionLock lock;
    std::async(std::launch::async, [&] {
        lock.lock();
        lock.lock();
    }).wait();
    // The owner has gone without unlocking; a third party returns its levels.
    lock.release(2);
    auto other = std::async(std::launch::async, [&] {
        lock.lock();
        lock.unlock();
    });
    EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
    // More levels than held never underflows.
    lock.release(5);
    EXPECT_EQ(lock.levels(), 0u);
}

// Threads that ask while the lock is held get it in the order they asked,
// each once the one before has let go: a call that waits for the card never
// sees later ones go first, however many come. Each waiter is in line
// before the next one asks (its own levels() call under the lock shows the
// queue growing), and the holder lets go only then.
TEST(TransactionLockTest, WaitersTakeTheLockInTheOrderTheyAsked)
{
    TransactionLock lock;
    lock.lock();
    constexpr int kWaiters = 12;
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::async(std::launch::async, [&, i] {
            lock.lock();
            {
                std::lock_guard<std::mutex> guard(orderMutex);
                order.push_back(i);
            }
            // A waiter that lets go at once hands the lock on at once; the
            // next in line must still be the next one that asked.
            lock.unlock();
        }));
        // In line before the next one asks.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (lock.waiting() < static_cast<unsigned>(i + 1) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(lock.waiting(), static_cast<unsigned>(i + 1));
    }
    lock.unlock();
    for (auto &waiter : waiters)
        ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(lock.levels(), 0u);
    EXPECT_EQ(lock.waiting(), 0u);
}

// The holder that lets go and asks again at once goes behind those already
// waiting.
TEST(TransactionLockTest, AHolderThatAsksAgainQueuesBehindTheWaiters)
{
    TransactionLock lock;
    lock.lock();
    std::atomic<bool> otherHad{false};
    auto other = std::async(std::launch::async, [&] {
        lock.lock();
        otherHad = true;
        lock.unlock();
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lock.waiting() < 1u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(lock.waiting(), 1u);
    lock.unlock();
    lock.lock();
    EXPECT_TRUE(otherHad);
    lock.unlock();
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
}

// A waiter with a limit leaves the line when it runs out, and the lock then
// goes to the next one in line; a free lock or the owner's next level comes at
// once, limit or not.
TEST(TransactionLockTest, AWaiterWithALimitLeavesTheLineWhenItRunsOut)
{
    TransactionLock lock;
    EXPECT_TRUE(lock.lockFor(boost::chrono::milliseconds(50)));
    EXPECT_TRUE(lock.lockFor(boost::chrono::milliseconds(50)));
    EXPECT_EQ(lock.levels(), 2u);
    const auto began = std::chrono::steady_clock::now();
    auto limited =
        std::async(std::launch::async, [&] { return lock.lockFor(boost::chrono::milliseconds(300)); });
    std::this_thread::sleep_for(50ms);
    std::atomic<bool> got{false};
    auto patient = std::async(std::launch::async, [&] {
        lock.lock();
        got = true;
        lock.unlock();
    });
    EXPECT_FALSE(limited.get());
    EXPECT_GE(std::chrono::steady_clock::now() - began, 280ms);
    EXPECT_EQ(lock.waiting(), 1u);
    lock.unlock();
    lock.unlock();
    EXPECT_EQ(patient.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(got);
    EXPECT_EQ(lock.levels(), 0u);
    EXPECT_EQ(lock.waiting(), 0u);
}

} // namespace

