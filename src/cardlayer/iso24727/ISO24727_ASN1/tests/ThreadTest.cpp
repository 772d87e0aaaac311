// Contexts share nothing: threads encode and decode at once, each with its
// own context (run under ThreadSanitizer in the TSan tree).
#include "ISO24727_ASN1/OSSC.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace ISO24727_ASN1;

// Eight threads run 200 rounds, so 1600 contexts are created and destroyed while others are in
// use. A round encodes a two-name container list, decodes it in the same context and compares a
// name that belongs to this thread alone, so bytes leaking over from another thread would show up
// as a mismatch.
TEST(Threads, EightThreadsEachWithItsOwnContext)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // run; only the atomic counter is shared.
        threads.emplace_back([t, &failures] {
            const std::string own = "t" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                try {
                    OSSC c(module(), true, 1024);
                    auto *list = asn1test::containerList(c, {own.c_str(), "shared"});
                    Encoded e;
                    check(c.encode(containerList_PDU, list, e), c);
                    asn1_ContainerList_t *read = nullptr;
                    check(c.decode(containerList_PDU, e.value, e.length, read), c);
                    // The name passed first is expected at index 1 after decoding.
                    if (read->list.count != 2 || OSSC::visibleText(read->list.array[1]->name) != own)
                        ++failures;
                    qv::Buffer counter;
                    encodeRetryCounter(i % 100, counter);
                    // The modulus keeps the value at 99 or below, so it fits in the last of the
                    // five bytes.
                    if (counter.size() != 5 || counter[4] != i % 100)
                        ++failures;
                } catch (const OSSException &) {
                    // An exception leaving the thread function would end the whole process, so it
                    // is counted instead.
                    ++failures;
                }
            }
        });
    }
    // The joins must come before the counter is read and before it goes out of scope.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
}
