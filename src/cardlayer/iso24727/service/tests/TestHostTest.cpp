// The service host as a real process with waiting and slow entry points:
// clients that end while their worker waits, and stops in the middle of a
// wait and of a card operation.
#include "HostTestSupport.h"
#include "qvtest/TempDir.h"

using namespace hosttest;

namespace
{

const std::string kProgram = CARDHUB_TESTHOST;

std::string notifyRequest(unsigned int timeout)
{
    return prx::encode(6u) + prx::encode(ClientData{0, 6}) + prx::encode(1ul) + prx::encode(timeout);
}

std::string cardRequest()
{
    return prx::encode(36u) + prx::encode(ClientData{0, 36}) + prx::encode(1ul) +
           prx::encode(static_cast<unsigned short>(8));
}

std::string cardReply()
{
    return prx::encode(0) + prx::encode(0) + prx::encode(qv::Buffer(8));
}

// A client whose worker waits for a notification without limit.
int waitsInNotify(const ClientProcess::Note &note)
{
    auto client = connectClient();
    send(*client, notifyRequest(0));
    note('w');
    // The reply comes only when the wait is interrupted.
    return endsWithoutReply(*client) ? 0 : 2;
}

class TestHost : public ::testing::Test
{
protected:
    TestHost() { setenv("CARDHUB_TEST_RELEASES", releases.c_str(), 1); }
    ~TestHost() override { unsetenv("CARDHUB_TEST_RELEASES"); }

    bool released(pid_t pid) { return recorded(std::to_string(pid)); }
    bool recorded(const std::string &text)
    {
        std::istringstream in(readText(releases));
        std::string line;
        while (std::getline(in, line))
            if (line == text)
                return true;
        return false;
    }

    qvtest::TempDir files;
    std::string releases = files.path() + "/releases";
    Service service{kProgram};
};

} // namespace

TEST_F(TestHost, ClientKilledWhileItsNotifyWaitsIsReleasedAndItsWorkerFreed)
{
    ASSERT_EQ(service.start().status, 0);
    ClientProcess waiting(waitsInNotify);
    ASSERT_EQ(waiting.next(), 'w');
    ASSERT_TRUE(eventually([&] { return workers(service.pid()) == 2; }));
    // The pool grows when the connection comes, before its request is read:
    // the client is killed once its worker waits.
    ASSERT_TRUE(eventually([&] { return recorded("waiting"); }));
    pid_t gone = waiting.pid();
    waiting.killNow();
    EXPECT_TRUE(eventually([&] { return released(gone); }));
    // The release interrupts the worker's wait after it is recorded: the
    // worker is free once its wait has ended.
    EXPECT_TRUE(eventually([&] { return recorded("interrupted"); }));

    // The freed worker takes the next connection: the pool does not grow.
    ClientProcess next([](const ClientProcess::Note &) {
        auto client = connectClient();
        send(*client, cardRequest());
        return receive(*client, cardReply().size()) == cardReply() ? 0 : 1;
    });
    EXPECT_EQ(next.wait(), 0);
    EXPECT_EQ(workers(service.pid()), 2);
    EXPECT_TRUE(eventually([&] { return released(next.pid()); }));
}

TEST_F(TestHost, ClientKilledDuringACardOperationIsReleasedAfterIt)
{
    ASSERT_EQ(service.start().status, 0);
    ClientProcess busy([](const ClientProcess::Note &note) {
        auto client = connectClient();
        send(*client, cardRequest());
        note('s');
        pause();
        return 0;
    });
    ASSERT_EQ(busy.next(), 's');
    pid_t gone = busy.pid();
    busy.killNow();
    EXPECT_TRUE(eventually([&] { return released(gone); }));
    auto client = connectClient();
    send(*client, cardRequest());
    EXPECT_EQ(receive(*client, cardReply().size()), cardReply());
}

TEST_F(TestHost, StopEndsNotifyWaitsAndCardOperations)
{
    ASSERT_EQ(service.start().status, 0);
    ClientProcess waiting(waitsInNotify);
    ASSERT_EQ(waiting.next(), 'w');
    ClientProcess busy([](const ClientProcess::Note &note) {
        auto client = connectClient();
        send(*client, cardRequest());
        note('s');
        // Served to the end or cut off: either way the connection ends.
        std::string got = receive(*client, cardReply().size());
        return got.empty() || got == cardReply() ? 0 : 2;
    });
    ASSERT_EQ(busy.next(), 's');
    ASSERT_TRUE(eventually([&] { return workers(service.pid()) == 3; }));
    EXPECT_EQ(service.stop(SIGTERM), 0);
    EXPECT_EQ(waiting.wait(), 0);
    EXPECT_EQ(busy.wait(), 0);
}
