// The pipe server gives back to the system what a connection with large
// requests made it allocate, once that connection ends. The server runs in
// a process of its own, so that its resident size is its own. Release tree
// only (label "release"): the sanitizers' allocator keeps freed memory by
// design.
#include <fstream>

#include "HostTestSupport.h"
#include "service/PipeServer.h"
#include "service/ServiceHost.h"

using namespace hosttest;

namespace
{

int serveUntilClosed(int stop)
{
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

} // namespace

TEST(ConnectionMemory, ALargeConnectionGivesItsMemoryBackWhenItEnds)
{
    streamtest::RuntimeDir runtime;
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        close(stop[1]);
        _exit(serveUntilClosed(stop[0]));
    }
    close(stop[0]);
    {
        auto warm = connectClient();
        ASSERT_TRUE(callNotServed<14>(*warm));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long baseline = residentKb(child);
    long peak = 0;
    {
        auto client = connectClient();
        // DSIWrite is answered as not served after its request is read
        // whole: each one makes the worker hold megabytes for a while. The
        // first, larger one raises the allocator's threshold for mapping
        // blocks of their own, so the later ones come from its arena.
        auto request = [](std::size_t bytes) {
            return prx::encode(32u) + prx::encode(ClientData{0, 32}) + prx::encode(1ul) +
                   prx::encode(std::string("d")) + prx::encode(prx::pattern(bytes, 5));
        };
        const std::string reply = prx::encode(0) + prx::encode(static_cast<int>(API_NOT_IMPLEMENTED));
        for (std::size_t bytes :
             {std::size_t(14) << 20, std::size_t(6) << 20, std::size_t(7) << 20, std::size_t(5) << 20}) {
            send(*client, request(bytes));
            ASSERT_EQ(receive(*client, reply.size()), reply);
            peak = std::max(peak, residentKb(child));
        }
    }
    long after = 0;
    EXPECT_TRUE(eventually(
        [&] {
            after = residentKb(child);
            return after < baseline + 4 * 1024;
        },
        15000))
        << "baseline " << baseline << " kB, peak " << peak << " kB, after " << after << " kB";
    std::cout << "[ figure ] resident: baseline " << baseline << " kB, highest seen " << peak << " kB, after " << after
              << " kB\n";
    close(stop[1]);
    EXPECT_EQ(waitExit(child), 0);
}
