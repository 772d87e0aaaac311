// One connection of a client to the real cardhub carrying far more replies
// than the cap of one reply. Some 700,000 calls: run in the Release tree.
#include "ServiceFixture.h"

namespace
{

// Bytes this process has read through system calls so far.
long long bytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

} // namespace

// Each reply fits the cap; together they pass it many times over, and
// every call is still answered.
TEST_F(ServiceStart, ALongLivedConnectionIsAnsweredPastTheCapOfOneReply)
{
    onNewThread([] { ASSERT_EQ(ClientStub::current().Initialize(), API_OK); });
    long calls = 0;
    long unanswered = 0;
    long long read = 0;
    // Half as much again as the cap, counted on the wire: the cipher's
    // overhead cannot make up the difference.
    const long long past = 96ll << 20;
    onNewThread([&] {
        ClientStub &stub = ClientStub::current();
        const long long start = bytesRead();
        while ((read = bytesRead() - start) < past && unanswered < 10) {
            unanswered += stub.CardApplicationEndSession(1) != kNotImplemented;
            ++calls;
        }
    });
    EXPECT_EQ(unanswered, 0) << "after " << calls << " calls and " << read << " bytes";
    EXPECT_GE(read, past);
}
