// The client under long and hostile use: a connection that carries reply
// after reply, a service that accepts but never keys, a service too busy to
// take the connection at once, and a runtime directory that is not private.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "HubTestService.h"
#include "StreamTestSupport.h"
#include "hubclient/ClientStub.h"
#include "qv/platform/LocalSocket.h"
#include "qvtest/TestEnvironment.h"

using qv::iso24727::client::ClientStub;
using namespace hubtest;
using Clock = std::chrono::steady_clock;

namespace
{

const qvtest::Environment &env = qvtest::environment();

template <class F> void onNewThread(F f)
{
    std::thread t(f);
    t.join();
}

// Quorvane.conf with the given wait, removed at the end of the test.
class WaitConfig
{
public:
    explicit WaitConfig(unsigned ms) { std::ofstream(path()) << "ISO24727C\n{\n WaitTimeForServer " << ms << "\n}\n"; }
    ~WaitConfig() { std::remove(path().c_str()); }
    static std::string path() { return env.userConfigDir() + "/Quorvane.conf"; }
};

std::string socketPath()
{
    return qv::streamlib::detail::pipePath(qv::streamlib::pipeName());
}

} // namespace

// The cap on one reply counts each reply on its own: replies that each fit
// go on fitting however many the connection carries; one above it fails.
TEST(ReplyCap, CountsEveryReplyFromItsStart)
{
    using qv::streamlib::adapter::archive_limits;
    using qv::streamlib::adapter::stream_archive_adapter;
    std::stringstream wire;
    stream_archive_adapter writer(&wire, &wire);
    archive_limits limits;
    limits.maxRequest = 400;
    stream_archive_adapter reader(&wire, &wire, limits);
    const std::string text(200, 'x');
    for (int i = 0; i < 8; ++i) {
        writer.write(0);
        writer.write(i);
        writer.write(text);
    }
    writer.write(0);
    writer.write(0);
    writer.write(std::string(500, 'y'));
    writer.flush();
    const ClientData client{1, 2};
    for (int i = 0; i < 8; ++i) {
        std::string got;
        EXPECT_EQ(readReply(reader, nullptr, client, out<std::string &>(got)), i);
        EXPECT_EQ(got, text);
    }
    std::string big;
    EXPECT_THROW(readReply(reader, nullptr, client, out<std::string &>(big)), qv::streamlib::adapter::archive_error);
}

// A service that accepts and then never answers the key agreement: the
// first call's set-up ends within the configured wait, and the service
// gets nothing but the client's key message.
TEST(FirstCallSetUp, EndsWithinTheWaitAndSendsNoRequest)
{
    streamtest::RuntimeDir runtime;
    WaitConfig config(600);
    qv::streamlib::detail::pipe_listener listener(socketPath());
    std::vector<unsigned char> received;
    std::thread mute([&] {
        qv::streamlib::detail::pipe_impl<char> connection;
        connection.accept(listener);
        // Ends on its own after a while, so that a client without a bound
        // on its set-up fails the test instead of hanging it.
        connection.limit(qv::streamlib::detail::timeout::fromNow(4000));
        char buffer[4096];
        try {
            while (std::int64_t n = connection.read(buffer, sizeof buffer))
                received.insert(received.end(), buffer, buffer + n);
        } catch (const qv::streamlib::pipe_error &) {
        }
    });
    long spent = 0;
    iso24727ReturnCode code = API_OK;
    onNewThread([&] {
        auto began = Clock::now();
        ClientStub::StringList names;
        code = ClientStub::current().DSIList(7, names);
        spent = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
    });
    mute.join();
    EXPECT_EQ(code, API_COMMUNICATION_FAILURE);
    EXPECT_GE(spent, 400);
    EXPECT_LT(spent, 2000);
    // Exactly one DER element: the key message, and no byte after it.
    streamtest::MemoryChannel channel(received);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(qv::iso24727::detail::readElement(channel).size(), received.size());
}

// The service went away and a new one listens but is too busy to take the
// connection (its backlog is full): the thread's next call waits for room
// within the wait instead of failing at once, and is then served.
TEST(Reconnect, WaitsWhileTheServiceCannotAcceptYet)
{
    streamtest::RuntimeDir runtime;
    WaitConfig config(3000);
    auto first = std::make_unique<Service>();
    ClientStub *stub = nullptr;
    std::thread caller;
    std::mutex mutex;
    std::condition_variable wake;
    int step = 0;
    iso24727ReturnCode before = API_INTERNAL_ERROR;
    iso24727ReturnCode after = API_INTERNAL_ERROR;
    auto waitStep = [&](int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return wake.wait_for(lock, std::chrono::seconds(20), [&] { return step >= n; });
    };
    auto setStep = [&](int n) {
        std::lock_guard<std::mutex> lock(mutex);
        step = n;
        wake.notify_all();
    };
    caller = std::thread([&] {
        stub = &ClientStub::current();
        ClientStub::StringList names;
        before = stub->DSIList(1, names);
        setStep(1);
        waitStep(2);
        after = stub->DSIList(1, names);
        setStep(3);
    });
    ASSERT_TRUE(waitStep(1));
    ASSERT_NE(before, API_COMMUNICATION_FAILURE);
    first.reset();

    // A listener with the smallest backlog, filled up by connections that
    // nobody accepts yet.
    qv::streamlib::detail::pipe_listener busy(socketPath(), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
        int fd = -1;
        if (qv::platform::connectLocalSocket(socketPath(), fd) != 0)
            break;
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    int probe = -1;
    ASSERT_EQ(qv::platform::connectLocalSocket(socketPath(), probe), EAGAIN);
    setStep(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Room at last: the fillers are taken (in arrival order) and closed,
    // then the waiting client is served.
    for (std::size_t i = 0; i < fillers.size(); ++i) {
        qv::streamlib::detail::pipe_impl<char> taken;
        taken.accept(busy);
        qv::platform::closeDescriptor(fillers[i]);
    }
    auto impl = std::make_shared<qv::streamlib::detail::pipe_impl<char>>();
    std::thread server([&] {
        try {
            impl->accept(busy);
            hubtest::Connection c{basic_pipe<char>(impl)};
            while (c.base.dispatch()) {
            }
        } catch (...) {
        }
    });
    EXPECT_TRUE(waitStep(3));
    EXPECT_EQ(after, before);
    caller.join();
    busy.close();
    impl->close();
    server.join();
}

// A wait of 0 means no waiting for a service that is not there yet; one
// that runs still gets the time to answer the key agreement.
TEST(FirstCallSetUp, AZeroWaitStillReachesARunningService)
{
    streamtest::RuntimeDir runtime;
    WaitConfig config(0);
    Service service;
    iso24727ReturnCode code = API_COMMUNICATION_FAILURE;
    onNewThread([&] {
        ClientStub::StringList names;
        code = ClientStub::current().DSIList(1, names);
    });
    EXPECT_NE(code, API_COMMUNICATION_FAILURE);
}
