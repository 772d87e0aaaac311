// One connection of a client to the real cardhub carrying far more replies
// than the cap of one reply. Near a million calls: run in the Release tree.
#include <iostream>
#include <sstream>

#include "ServiceFixture.h"
#include "qv/streamlib/adapter/stream_archive_adapter.h"

namespace
{

template <class T> std::size_t encodedSize(const T &value)
{
    std::ostringstream out;
    qv::streamlib::adapter::stream_archive_adapter archive(nullptr, &out);
    archive.write(value);
    archive.flush();
    return out.str().size();
}

} // namespace

// Each reply fits the cap; together they pass it well over, and every call
// is still answered.
TEST_F(ServiceStart, ALongLivedConnectionIsAnsweredPastTheCapOfOneReply)
{
    onNewThread([] { ASSERT_EQ(ClientStub::current().Initialize(), API_OK); });
    // DIDGet on a handle that was never given: answered with a code and
    // four empty values, without a card.
    const unsigned long handle = 0x5eed;
    iso24727ReturnCode expected = API_OK;
    std::size_t replyBytes = 0;
    long calls = 0;
    long unexpected = 0;
    onNewThread([&] {
        ClientStub &stub = ClientStub::current();
        std::string protocol, qualifier;
        ClientStub::BufferList markers;
        qv::Buffer access;
        expected = stub.DIDGet(handle, static_cast<DIDScope>(0), "d", protocol, qualifier, markers, access);
        if (expected == API_OK || expected == API_COMMUNICATION_FAILURE)
            return;
        replyBytes = encodedSize(0) + encodedSize(static_cast<int>(expected)) + 2 * encodedSize(std::string()) +
                     encodedSize(ClientStub::BufferList()) + encodedSize(qv::Buffer());
        const long total = static_cast<long>((72ull << 20) / replyBytes) + 1;
        for (calls = 1; calls < total && unexpected < 10; ++calls)
            unexpected +=
                stub.DIDGet(handle, static_cast<DIDScope>(0), "d", protocol, qualifier, markers, access) != expected;
    });
    std::cout << "[ figure ] " << calls << " calls of " << replyBytes << " reply bytes each\n";
    ASSERT_NE(expected, API_OK);
    ASSERT_NE(expected, API_COMMUNICATION_FAILURE);
    EXPECT_EQ(unexpected, 0) << "after " << calls << " calls";
    EXPECT_GT(static_cast<unsigned long long>(calls) * replyBytes, 72ull << 20) << replyBytes << " bytes a reply";
}
