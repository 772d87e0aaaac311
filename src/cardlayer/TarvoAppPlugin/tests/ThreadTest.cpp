// Contexts share nothing: eight threads encode and decode records of every
// PDU at once, each with its own contexts (run under ThreadSanitizer in the
// TSan tree).
#include "TestRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(Threads, EightThreadsEachWithTheirOwnContexts)
{
    const std::vector<p15test::Record> records = p15test::sampleRecords();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&records, &failures] {
            for (int i = 0; i < 30; ++i) {
                for (const p15test::Record &record : records) {
                    try {
                        if (p15test::roundTrip(record.pdu, record.der) != record.der)
                            ++failures;
                    } catch (const std::exception &) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
}
