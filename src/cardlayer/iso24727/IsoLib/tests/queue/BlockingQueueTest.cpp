/*
 * Checks a blocking queue from one thread and from several: the order of its elements, its take
 * and its plain and timed polls, the effect of an interrupt, and the release of what it holds. The
 * concurrent tests run consumers through std::async, std::thread or Worker and use a latch to
 * learn that a thread has started. A passed latch does not prove that the thread already waits
 * inside the queue, so the expected results must hold in either order. State captured by reference
 * has to outlive the thread, which is why futures are read, workers finished and threads joined
 * before a test or round ends.
 */
#include <atomic>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/latch.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv-boost/BlockingQueue"
#include "qvtest/Worker.h"

namespace
{

using qv::q::BlockingQueue;
using Clock = std::chrono::steady_clock;
using boost::posix_time::milliseconds;
using qvtest::Worker;

// The cast drops fractions, so 59.9 ms counts as 59 and a lower bound of 60 holds only once the
// full time has passed.
long long elapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

TEST(BlockingQueue, FirstInFirstOutOverIntegersAndSharedPointers)
{
    BlockingQueue<unsigned long> numbers;
    for (unsigned long i = 1; i <= 5; ++i)
        EXPECT_TRUE(numbers.offer(i));
    EXPECT_EQ(numbers.size(), 5u);
    EXPECT_EQ(numbers.take(), 1ul);
    // Each way of removing goes on where the one before stopped, and a wait of zero still returns
    // an element that is present.
    EXPECT_EQ(numbers.poll(), 2ul);
    EXPECT_EQ(numbers.poll(milliseconds(10)), 3ul);
    EXPECT_EQ(numbers.poll(milliseconds(0)), 4ul);
    EXPECT_EQ(numbers.take(), 5ul);
    EXPECT_EQ(numbers.size(), 0u);

    BlockingQueue<boost::shared_ptr<std::string>> texts;
    auto a = boost::shared_ptr<std::string>(new std::string("a"));
    texts.offer(a);
    texts.offer(boost::shared_ptr<std::string>(new std::string("b")));
    // Compares addresses, not text: the queue must hand back the very object it was given.
    EXPECT_EQ(texts.take(), a);
    EXPECT_EQ(*texts.poll(), "b");
}

TEST(BlockingQueue, EmptyPollsThrowAtOnce)
{
    BlockingQueue<unsigned long> queue;
    const auto start = Clock::now();
    EXPECT_THROW(queue.poll(), qv::EmptyQueueException);
    EXPECT_THROW(queue.poll(milliseconds(0)), qv::EmptyQueueException);
    // A negative duration counts as already expired, not as a very long or endless wait.
    EXPECT_THROW(queue.poll(milliseconds(-5)), qv::EmptyQueueException);
    // No wait at all; the bound only leaves room for a loaded sanitizer run.
    EXPECT_LT(elapsedMs(start), 500);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(BlockingQueue, EmptyQueueExceptionNamesTheQueue)
{
    BlockingQueue<unsigned long> queue;
    try {
        queue.poll();
        // FAIL returns from the test, so a poll that does not throw ends here.
        FAIL() << "no exception";
    } catch (const qv::IllegalStateException &e) {
        // The exception is caught by its base class; the pointer form of dynamic_cast yields null
        // for any other derived type instead of throwing.
        EXPECT_NE(dynamic_cast<const qv::EmptyQueueException *>(&e), nullptr);
        // The path from the source root (a compiler cache with a base
        // directory may leave a relative prefix in front of it).
        const std::string tail = "src/qvcommon/include/qv-boost/BlockingQueue";
        // Has to be an ASSERT: with a shorter path the subtraction below would wrap around and
        // substr would throw.
        ASSERT_GE(e.file().size(), tail.size());
        EXPECT_NE(e.file()[0], '/');
        EXPECT_EQ(e.file().substr(e.file().size() - tail.size()), tail);
        // The expected text is GCC's spelling of the signature, so it depends on the compiler as
        // well as on the declaration of poll.
        EXPECT_NE(e.function().find("qv::q::BlockingQueue<T>::poll() [with T = long unsigned int]"), std::string::npos)
            << e.function();
        EXPECT_GT(e.line(), 0);
    }
}

TEST(BlockingQueue, TimedPollTimesOutAfterTheDuration)
{
    BlockingQueue<unsigned long> queue;
    const auto start = Clock::now();
    EXPECT_THROW(queue.poll(milliseconds(60)), qv::EmptyQueueException);
    EXPECT_GE(elapsedMs(start), 60);
}

TEST(BlockingQueue, TimedPollAndTakeReturnAnElementOfferedDuringTheWait)
{
    BlockingQueue<unsigned long> queue;
    boost::latch started(1);
    // The async policy is needed: a deferred call would run only inside get(), and the wait on the
    // latch would never end.
    auto polled = std::async(std::launch::async, [&] {
        started.count_down();
        return queue.poll(milliseconds(10000));
    });
    started.wait();
    queue.offer(7);
    // get() rethrows what the thread threw, so a timed-out poll fails the test here.
    EXPECT_EQ(polled.get(), 7ul);

    boost::latch taking(1);
    auto taken = std::async(std::launch::async, [&] {
        taking.count_down();
        return queue.take();
    });
    taking.wait();
    queue.offer(8);
    EXPECT_EQ(taken.get(), 8ul);
}

// A waiter woken while the queue is still empty (the element went to another
// consumer) waits again for the time left, no longer.
TEST(BlockingQueue, TimedPollWokenEarlyWaitsForTheTimeLeft)
{
    // Counts the rounds in which this thread takes the element back before the woken waiter does.
    // Three are enough, and at most 20 are tried.
    int conclusive = 0;
    for (int attempt = 0; attempt < 20 && conclusive < 3; ++attempt) {
        BlockingQueue<unsigned long> queue;
        const auto start = Clock::now();
        auto waiter = std::async(std::launch::async, [&] {
            try {
                queue.poll(milliseconds(300));
                return false;
            } catch (const qv::EmptyQueueException &) {
                return true;
            }
        });
        // Gives the waiter time to enter its wait; 30 ms leaves most of its 300 ms to run.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        queue.offer(1);
        bool stolen = true;
        try {
            queue.poll();
        } catch (const qv::EmptyQueueException &) {
            stolen = false; // the waiter got it: this round proves nothing
        }
        const bool timedOut = waiter.get();
        if (!stolen)
            continue;
        ++conclusive;
        EXPECT_TRUE(timedOut);
        // A waiter that gave up on the early wake-up would end near 30 ms.
        EXPECT_GE(elapsedMs(start), 300);
        EXPECT_LT(elapsedMs(start), 3000);
    }
    // Without this the test would pass even if no round had proved anything.
    EXPECT_GT(conclusive, 0);
}

TEST(BlockingQueue, InterruptEndsEveryWaiter)
{
    BlockingQueue<unsigned long> queue;
    const int waiters = 6;
    boost::latch started(waiters);
    std::vector<std::future<bool>> results;
    for (int i = 0; i < waiters; ++i) {
        // The index is copied because the loop changes it while threads start. Odd ones wait in
        // take and even ones in the timed poll, three of each.
        results.push_back(std::async(std::launch::async, [&, i] {
            started.count_down();
            try {
                if (i % 2)
                    queue.take();
                else
                    queue.poll(milliseconds(60000));
            } catch (const boost::thread_interrupted &) {
                return true;
            }
            // An element from nowhere gives false; an EmptyQueueException leaves the lambda and
            // comes out of get().
            return false;
        }));
    }
    started.wait();
    queue.interrupt();
    for (auto &result : results)
        EXPECT_TRUE(result.get());
}

TEST(BlockingQueue, AfterInterruptElementsAreServedAndEmptyWaitsAreInterrupted)
{
    BlockingQueue<unsigned long> queue;
    // The interruption lasts: it precedes both offers and still ends the three waits below, yet a
    // queued element is served first.
    queue.interrupt();
    queue.offer(3);
    EXPECT_EQ(queue.take(), 3ul);
    queue.offer(4);
    EXPECT_EQ(queue.poll(milliseconds(100)), 4ul);
    EXPECT_THROW(queue.take(), boost::thread_interrupted);
    EXPECT_THROW(queue.poll(milliseconds(100)), boost::thread_interrupted);
    EXPECT_THROW(queue.poll(milliseconds(0)), boost::thread_interrupted);
    // The plain poll neither waits nor looks at the interruption.
    EXPECT_THROW(queue.poll(), qv::EmptyQueueException);
}

// An interrupt just before the consumer starts to wait is not lost: every
// round ends, none hangs.
TEST(BlockingQueue, InterruptBeforeOrWhileTheConsumerWaits)
{
    Worker consumer;
    for (int round = 0; round < 2000; ++round) {
        BlockingQueue<unsigned long> queue;
        const bool early = round % 2 == 0;
        if (early)
            queue.interrupt();
        boost::latch ready(1);
        consumer.start([&] {
            ready.count_down();
            // Rounds cycle through four cases: 0 is take after the interrupt, 1 take before or
            // during it, 2 and 3 the same for the timed poll. The ten-minute limit makes a lost
            // interrupt show as a hang.
            if (round % 4 < 2)
                EXPECT_THROW(queue.take(), boost::thread_interrupted);
            else
                EXPECT_THROW(queue.poll(milliseconds(600000)), boost::thread_interrupted);
        });
        ready.wait();
        if (!early)
            queue.interrupt();
        consumer.finish();
    }
}

// An offer and an interrupt released together: the consumer gets the
// element or the interruption, and an element it did not get stays queued.
TEST(BlockingQueue, InterruptRacingWithAnOffer)
{
    int served = 0;
    int interrupted = 0;
    Worker consumer;
    Worker producer;
    for (int round = 0; round < 2000; ++round) {
        BlockingQueue<unsigned long> queue;
        // Three parties: consumer, producer and this thread, which interrupts.
        boost::latch go(3);
        std::atomic<int> outcome(0);
        consumer.start([&] {
            go.count_down_and_wait();
            try {
                // 1 means the right element, 3 a wrong one, 2 an interruption; 0 remains if
                // nothing was stored.
                outcome = queue.take() == 42ul ? 1 : 3;
            } catch (const boost::thread_interrupted &) {
                outcome = 2;
            }
        });
        producer.start([&] {
            go.count_down_and_wait();
            queue.offer(42);
        });
        go.count_down_and_wait();
        queue.interrupt();
        consumer.finish();
        producer.finish();
        ASSERT_NE(outcome.load(), 0);
        ASSERT_NE(outcome.load(), 3);
        if (outcome == 1) {
            ++served;
            EXPECT_EQ(queue.size(), 0u);
        } else {
            ++interrupted;
            // The producer has finished, so the element must be there, and the plain poll can
            // fetch it despite the interruption.
            EXPECT_EQ(queue.poll(), 42ul);
        }
    }
    EXPECT_EQ(served + interrupted, 2000);
}

TEST(BlockingQueue, ProducersAndConsumersKeepTheCount)
{
    BlockingQueue<unsigned long> queue;
    const int producers = 4;
    const int consumers = 4;
    const unsigned long perProducer = 5000;
    std::atomic<unsigned long> sum(0);
    std::atomic<unsigned long> taken(0);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            // Producer p offers p * 5000 + 1 to p * 5000 + 5000, so together the four offer each
            // number from 1 to 20000 once.
            for (unsigned long i = 1; i <= perProducer; ++i)
                queue.offer(p * perProducer + i);
        });
    }
    // Must divide without remainder, or elements would be left over; here 4 * 5000 / 4 = 5000.
    const unsigned long perConsumer = producers * perProducer / consumers;
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&, c] {
            for (unsigned long i = 0; i < perConsumer; ++i) {
                unsigned long value = (c % 2) ? queue.take() : queue.poll(milliseconds(60000));
                sum += value;
                ++taken;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    const unsigned long total = producers * perProducer;
    EXPECT_EQ(taken.load(), total);
    // The sum of 1 to 20000 is 200010000; a lost element replaced by a doubled one would keep the
    // count but change this.
    EXPECT_EQ(sum.load(), total * (total + 1) / 2);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(BlockingQueue, ClearAndDestructionDropTheElements)
{
    auto element = boost::shared_ptr<int>(new int(1));
    {
        BlockingQueue<boost::shared_ptr<int>> queue;
        queue.offer(element);
        queue.offer(element);
        // One reference is the local pointer, two are in the queue.
        EXPECT_EQ(element.use_count(), 3);
        queue.clear();
        EXPECT_EQ(queue.size(), 0u);
        EXPECT_EQ(element.use_count(), 1);
        // Left in the queue on purpose, so that its destructor has something to release.
        queue.offer(element);
    }
    EXPECT_EQ(element.use_count(), 1);
}

} // namespace
