// The pipe server out of descriptors, in a process of its own, and a
// client in the test's process: a client whose connection the kernel
// queued but the service cannot take gives up within its wait, and the
// service serves again once descriptors are free. Run in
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

// Serves with every descriptor of the process in use: after the listener
// and the first worker are up, the rest is taken until the parent writes
// 'f' on control, then given back; the end of control stops the server.
// 'r' on notes tells the parent that no descriptor is left.
int serveOutOfDescriptors(int control, int notes)
{
    rlimit r{256, 256};
    if (setrlimit(RLIMIT_NOFILE, &r) != 0)
        return 3;
    auto listener = std::make_unique<qv::streamlib::detail::pipe_listener>(
        qv::streamlib::detail::pipePath(qv::streamlib::pipeName()));
    iso24727::service::PipeServer server(std::move(listener), iso24727::service::completeEntryPoints({}), nullptr);
    std::thread accept([&] { server.acceptLoop(); });
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    const bool exhausted = errno == EMFILE;
    char c = exhausted ? 'r' : 'x';
    if (write(notes, &c, 1) != 1)
        return 4;
    while (read(control, &c, 1) > 0 && c != 'f') {
    }
    for (int fd : taken)
        close(fd);
    while (read(control, &c, 1) > 0) {
    }
    server.stop();
    accept.join();
    return exhausted ? 0 : 5;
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
    int control[2];
    int notes[2];
    ASSERT_EQ(pipe2(control, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(notes, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        close(control[1]);
        close(notes[0]);
        _exit(serveOutOfDescriptors(control[0], notes[1]));
    }
    close(control[0]);
    close(notes[1]);
    char note = 0;
    ASSERT_EQ(read(notes[0], &note, 1), 1);
    ASSERT_EQ(note, 'r');

    // The kernel queues the connection, the service cannot take it: the
    // client library's first call ends within its wait all the same.
    iso24727ReturnCode code = API_OK;
    long spent = 0;
    std::thread([&] {
        auto began = Clock::now();
        ClientStub::StringList names;
        code = ClientStub::current().DSIList(1, names);
        spent = msSince(began);
    }).join();
    std::cout << "[ figure ] the queued call ended after " << spent << " ms\n";
    EXPECT_EQ(code, API_COMMUNICATION_FAILURE);
    EXPECT_GE(spent, 500);
    EXPECT_LT(spent, 3000);

    // Descriptors free again: served as before.
    char free = 'f';
    ASSERT_EQ(write(control[1], &free, 1), 1);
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
    close(control[1]);
    close(notes[0]);
    EXPECT_EQ(waitExit(child), 0);
    std::remove(conf.c_str());
}
