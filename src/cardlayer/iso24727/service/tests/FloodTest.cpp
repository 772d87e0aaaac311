// Two clients that flood the service with requests that stop arriving
// short of their end, together as large as the bound on buffered bytes,
// must not cost another client its calls; the service closes them at the
// request deadline and gives their memory back. The service is the program
// itself with its default settings, so that its resident size is its own.
// Release tree only (label "release"): the sanitizers' allocator keeps freed
// memory by design.
#include <csignal>
#include <fstream>

#include "HostTestSupport.h"

using namespace hosttest;

namespace
{

// CardApplicationCreate (answered as not served once read whole) with a
// name of the given size, cut two bytes before the name's end: the service
// holds the rest while it waits for the last byte.
std::string stalledRequest(std::size_t nameBytes)
{
    std::string request =
        prx::encode(17u) + prx::encode(ClientData{0, 17}) + prx::encode(1ul) + prx::encode(std::string(nameBytes, 'f'));
    request.resize(request.size() - 2);
    return request;
}

// Bytes of each stalled request a flooder sends one at a time, and how
// often: enough to keep every request of the flood moving for two minutes,
// far below the service's request deadline of 5 s between two bytes.
constexpr std::size_t kTrickledBytes = 240;
constexpr auto kTrickleEvery = std::chrono::milliseconds(500);

volatile std::sig_atomic_t g_stallNow = 0;

// A flooder: its connections each send a stalled request, then it holds
// them until the test ends it. 'f' once all are sent. Until SIGUSR1 the end
// of each request trickles in, so that the first ones do not stall while
// the later ones are still on their way, however slowly the machine sends
// them; from SIGUSR1 on all of them stall.
int flood(int connections, const ClientProcess::Note &note)
{
    struct sigaction stall {
    };
    stall.sa_handler = [](int) { g_stallNow = 1; };
    sigemptyset(&stall.sa_mask);
    sigaction(SIGUSR1, &stall, nullptr);
    // Each request takes, rounded up to the 64 KiB steps in which a request
    // once took its share, exactly 16 MiB: sixteen of them fill the bound.
    const std::string request = stalledRequest((std::size_t(16) << 20) - 1024);
    const std::size_t body = request.size() - kTrickledBytes;
    struct Held {
        std::unique_ptr<ClientStream> stream;
        std::size_t sent = 0;
    };
    std::mutex lock;
    std::vector<Held> held;
    bool sending = true;
    std::thread trickle([&] {
        for (;;) {
            std::this_thread::sleep_for(kTrickleEvery);
            std::lock_guard<std::mutex> hold(lock);
            if (g_stallNow || !sending)
                return;
            for (Held &h : held) {
                if (h.sent >= request.size() || !h.stream)
                    continue;
                try {
                    send(*h.stream, request.substr(h.sent, 1));
                    ++h.sent;
                } catch (...) {
                    // reclaimed by the service: nothing more to send there
                    h.sent = request.size();
                }
            }
        }
    });
    for (int i = 0; i < connections; ++i) {
        auto stream = connectClient();
        send(*stream, request.substr(0, body));
        std::lock_guard<std::mutex> hold(lock);
        held.push_back(Held{std::move(stream), body});
    }
    note('f');
    while (!g_stallNow)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> hold(lock);
        sending = false;
    }
    trickle.join();
    note('s');
    pause();
    return 0;
}

} // namespace

TEST(Flood, StalledRequestsOfTwoClientsCostAThirdNoCall)
{
    Service service(CARDHUB_PROGRAM);
    const std::string errorsPath = service.runtime.path() + "/errors";
    ASSERT_EQ(service
                  .start({}, -1,
                         [&] {
                             int fd = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                             dup2(fd, 2);
                             close(fd);
                         })
                  .status,
              0);
    const long server = service.pid();
    ASSERT_GT(server, 0);
    // Connected and keyed before the flood, its first call after.
    auto early = connectClient();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long baseline = residentKb(server);

    const auto began = Clock::now();
    ClientProcess first([](const ClientProcess::Note &note) { return flood(15, note); });
    ClientProcess second([](const ClientProcess::Note &note) { return flood(1, note); });
    const char a = first.next(60000);
    const char b = second.next(60000);
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    // The service has read all that was sent before the last byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long peak = residentKb(server);
    // The client connected before the flood calls on through it.
    int calls = 0;
    int failed = 0;
    for (auto end = Clock::now() + std::chrono::milliseconds(500); Clock::now() < end; ++calls) {
        bool ok = false;
        try {
            ok = callNotServed<15>(*early);
        } catch (...) {
        }
        if (!ok) {
            ++failed;
            early = connectClient();
        }
    }
    // A client that comes during the flood: one call that needs more than
    // the flood has left, then small ones.
    int lateFailed = 0;
    bool largeServed = false;
    try {
        auto late = connectClient();
        // Hash of 1 MiB
        send(*late, prx::encode(37u) + prx::encode(ClientData{0, 37}) + prx::encode(1ul) + prx::encode(0) +
                        prx::encode(std::string("d")) + prx::encode(prx::pattern(std::size_t(1) << 20, 3)));
        const std::string reply = notServedReply<37>();
        largeServed = receive(*late, reply.size(), std::chrono::milliseconds(10000)) == reply;
        for (int i = 0; i < 20; ++i)
            lateFailed += callNotServed<18>(*late) ? 0 : 1;
    } catch (...) {
        lateFailed = -1;
    }
    EXPECT_EQ(a, 'f');
    EXPECT_EQ(b, 'f');
    EXPECT_EQ(failed, 0) << "of " << calls << " calls";
    EXPECT_EQ(lateFailed, 0);
    EXPECT_TRUE(largeServed);

    // The flood stops moving: at the request deadline the stalled
    // connections are closed and their memory goes back.
    const auto stalledAt = Clock::now();
    kill(first.pid(), SIGUSR1);
    kill(second.pid(), SIGUSR1);
    EXPECT_EQ(first.next(10000), 's');
    EXPECT_EQ(second.next(10000), 's');
    long after = 0;
    EXPECT_TRUE(eventually(
        [&] {
            after = residentKb(server);
            return after < 20 * 1024;
        },
        15000))
        << "baseline " << baseline << " kB, peak " << peak << " kB, after " << after << " kB";
    first.killNow();
    second.killNow();
    std::cout << "[ figure ] flood sent in " << floodSeconds << " s; " << calls
              << " calls of the early client; resident: baseline " << baseline << " kB, during the flood " << peak
              << " kB, after " << after << " kB\n";
    EXPECT_EQ(service.stop(), 0);
    const double stalledSeconds = std::chrono::duration<double>(Clock::now() - stalledAt).count();
    const std::string errors = readText(errorsPath);
    EXPECT_NE(errors.find("closed: its request held "), std::string::npos) << errors;
    EXPECT_NE(errors.find("closed: its request stalled for 5000 ms"), std::string::npos) << errors;
    // The connections that stall at once get one line for their run, with
    // their count, not one each.
    const EventLines stalled = eventLines(errors, "closed: its request stalled for 5000 ms");
    std::cout << "[ figure ] " << stalled.lines << " lines for " << stalled.events << " stalled connections in "
              << stalledSeconds << " s\n";
    EXPECT_GE(stalled.events, 8u) << errors;
    EXPECT_LE(stalled.lines, mostRunLines(stalledSeconds)) << errors;
}
