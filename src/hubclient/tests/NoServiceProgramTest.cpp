// The client library in a directory without cardhub: Initialize returns 4
// and tries no connection.
#include <poll.h>
#include <thread>

#include <gtest/gtest.h>

#include "StreamTestSupport.h"
#include "hubclient/ClientStub.h"
#include "qvtest/TestEnvironment.h"

using qv::iso24727::client::ClientStub;

namespace
{
const qvtest::Environment &env = qvtest::environment();
}

TEST(NoServiceProgram, InitializeReturns4WithoutAnyConnection)
{
    streamtest::RuntimeDir runtime;
    // Someone listens: a connection, had one been tried, would show here.
    qv::streamlib::detail::pipe_listener listener(qv::streamlib::detail::pipePath(qv::streamlib::pipeName()));
    iso24727ReturnCode code = API_OK;
    std::thread t([&] { code = ClientStub::current().Initialize(); });
    t.join();
    EXPECT_EQ(code, API_COMMUNICATION_FAILURE);
    pollfd p{listener.handle(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0);
}
