// The pipe server out of descriptors, in a process of its own with a low
// descriptor limit, and clients in the test's process: a client whose
// connection the kernel queued but the service cannot take gives up within
// its wait, and the service serves again once descriptors are free. Run in
// the Release tree only (label "release"): under the sanitizers the
// service's threads and descriptors cost too much to reach the limit
// reliably.
#include <fstream>
#include <sys/resource.h>

#include "HostTestSupport.h"
#include "hubclient/ClientStub.h"
#include "qvtest/TestEnvironment.h"
#include "service/PipeServer.h"
#include "service/ServiceHost.h"

using namespace hosttest;
using qv::iso24727::client::ClientStub;

namespace
{

const qvtest::Environment &env = qvtest::environment();

// Serves until its parent closes the other end of stop.
int serveWithFewDescriptors(int stop, rlim_t limit)
{
    rlimit r{limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &r) != 0)
        return 3;
    auto listener = std::make_unique<qv::streamlib::detail::pipe_listener>(
        qv::streamlib::detail::pipePath(qv::streamlib::pipeName()));
    iso24727::service::PipeServer server(std::move(listener), iso24727::service::completeEntryPoints({}), nullptr);
    std::thread accept([&] { server.acceptLoop(); });
    char c;
    while (read(stop, &c, 1) > 0) {
    }
    server.stop();
    accept.join();
    return 0;
}

long msSince(Clock::time_point began)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
}

} // namespace

TEST(DescriptorExhaustion, AQueuedClientGivesUpWithinItsWaitAndTheServiceRecovers)
{
    streamtest::RuntimeDir runtime;
    const std::string conf = env.userConfigDir() + "/Quorvane.conf";
    std::ofstream(conf) << "ISO24727C\n{\n WaitTimeForServer 800\n}\n";
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        close(stop[1]);
        _exit(serveWithFewDescriptors(stop[0], 48));
    }
    close(stop[0]);

    // Connections until the service has no descriptor left for another.
    std::vector<std::unique_ptr<ClientStream>> held;
    for (int i = 0; i < 64; ++i) {
        qv::streamlib::basic_pipe<char> pipe(qv::streamlib::pipeName(), std::chrono::milliseconds(2000));
        pipe.impl().limit(qv::streamlib::detail::timeout::fromNow(1000));
        try {
            auto client = std::make_unique<ClientStream>(ClientDevice(pipe));
            (*client)->pipe().impl().unlimit();
            if (!callNotServed<14>(*client))
                break;
            held.push_back(std::move(client));
        } catch (const std::exception &) {
            break;
        }
    }
    EXPECT_GT(held.size(), 4u);
    EXPECT_LT(held.size(), 64u);

    // The client library's first call now ends within its wait.
    iso24727ReturnCode code = API_OK;
    long spent = 0;
    std::thread([&] {
        auto began = Clock::now();
        ClientStub::StringList names;
        code = ClientStub::current().DSIList(1, names);
        spent = msSince(began);
    }).join();
    EXPECT_EQ(code, API_COMMUNICATION_FAILURE);
    EXPECT_LT(spent, 3000);

    // Descriptors free again: served as before.
    held.clear();
    EXPECT_TRUE(eventually(
        [] {
            try {
                auto client = connectClient();
                return callNotServed<15>(*client);
            } catch (...) {
                return false;
            }
        },
        10000));
    close(stop[1]);
    EXPECT_EQ(waitExit(child), 0);
    std::remove(conf.c_str());
}
