// The pipe server out of descriptors, in a process of its own, and a
// client in the test's process: a client whose connection the kernel
// queued but the service cannot take gives up within its wait, and the
// service serves again once descriptors are free; a service with a user's
// descriptor limit still serves a new client beside 700 connections that
// never key; and cardhub itself keeps within its descriptor limit with a
// connection of every client process at its cap. Run in
// the Release tree only (label "release"): under the sanitizers the
// service's threads and descriptors cost too much to reach the limit
// reliably.
#include <fstream>
#include <sys/resource.h>

#include "HostTestSupport.h"
#include "hubclient/ClientStub.h"
#include "qv/platform/LocalSocket.h"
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

// Serves with the descriptor limit of a user's shell and the default
// settings but a key-agreement deadline of a minute until control ends, its
// error lines in errors; 'r' on notes once it listens.
int serveWithUsersLimit(int control, int notes, const std::string &errors)
{
    if (!std::freopen(errors.c_str(), "w", stderr))
        return 2;
    rlimit r{1024, 1024};
    if (setrlimit(RLIMIT_NOFILE, &r) != 0)
        return 3;
    auto listener = std::make_unique<qv::streamlib::detail::pipe_listener>(
        qv::streamlib::detail::pipePath(qv::streamlib::pipeName()));
    iso24727::service::ServerSettings settings;
    settings.keyAgreementMs = 60000;
    iso24727::service::PipeServer server(std::move(listener), iso24727::service::completeEntryPoints({}), nullptr,
                                         settings);
    std::thread accept([&] { server.acceptLoop(); });
    char c = 'r';
    if (write(notes, &c, 1) != 1)
        return 4;
    while (read(control, &c, 1) > 0) {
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

// 700 connections that never key, against a service limited to 1,024
// descriptors: more than it could hold without its cap, and more than the
// cap. A new client of the library is served all the same, before the
// hostile ones reach their key-agreement deadline: the client waits half
// of that deadline, so that a loaded machine slows the test but cannot
// fail it, while a service that frees room only at the deadline does.
TEST(DescriptorExhaustion, SevenHundredIdleConnectionsLeaveRoomForANewClient)
{
    streamtest::RuntimeDir runtime;
    const std::string conf = env.userConfigDir() + "/Quorvane.conf";
    std::ofstream(conf) << "ISO24727C\n{\n WaitTimeForServer 30000\n}\n";
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 2048)
        GTEST_SKIP() << "the test needs 2,048 descriptors of its own";
    rlimit raised{2048, own.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    const std::string errors = runtime.path() + "/errors";
    int control[2];
    int notes[2];
    ASSERT_EQ(pipe2(control, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(notes, O_CLOEXEC), 0);
    const auto served = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        close(control[1]);
        close(notes[0]);
        _exit(serveWithUsersLimit(control[0], notes[1], errors));
    }
    close(control[0]);
    close(notes[1]);
    char note = 0;
    ASSERT_EQ(read(notes[0], &note, 1), 1);
    ASSERT_EQ(note, 'r');

    std::vector<int> hostile;
    auto began = Clock::now();
    while (hostile.size() < 700 && msSince(began) < 20000) {
        int fd = -1;
        int error = qv::platform::connectLocalSocket(qv::streamlib::detail::pipePath(qv::streamlib::pipeName()), fd);
        if (error == 0)
            hostile.push_back(fd);
        else if (error == EAGAIN)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            break;
    }
    EXPECT_EQ(hostile.size(), 700u);

    iso24727ReturnCode code = API_COMMUNICATION_FAILURE;
    long spent = 0;
    std::thread([&] {
        auto start = Clock::now();
        ClientStub::StringList names;
        code = ClientStub::current().DSIList(1, names);
        spent = msSince(start);
    }).join();
    std::cout << "[ figure ] the new client was answered after " << spent << " ms\n";
    EXPECT_NE(code, API_COMMUNICATION_FAILURE);

    for (int fd : hostile)
        close(fd);
    close(control[1]);
    close(notes[0]);
    EXPECT_EQ(waitExit(child), 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - served).count();
    // The hostile ones made room in turn: the first says so at once, the
    // rest of the run in a line or two with their count.
    std::ifstream lines(errors);
    const std::string text((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("closed: no key agreement yet and 256 connections open\n"), std::string::npos);
    const EventLines closed = eventLines(text, "closed: no key agreement yet and 256 connections open");
    std::cout << "[ figure ] " << closed.lines << " lines for " << closed.events
              << " connections closed to make room in " << seconds << " s\n";
    // Every hostile connection beyond the cap made room, but for those the
    // kernel may still have held in the listener's backlog (64) at the end.
    EXPECT_GE(closed.events, 700u - 256u - 64u);
    EXPECT_LE(closed.lines, mostRunLines(seconds)) << text.substr(0, 2000);
    setrlimit(RLIMIT_NOFILE, &own);
    std::remove(conf.c_str());
}

namespace
{

// The soft and hard limit of open files of process pid, from its limits.
std::pair<long, long> openFilesLimit(long pid)
{
    std::istringstream in(readText("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 14, "Max open files") != 0)
            continue;
        std::istringstream fields(line.substr(14));
        long soft = -1, hard = -1;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {-1, -1};
}

std::size_t descriptorCount(long pid)
{
    std::size_t n = 0;
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (dirent *e = dir ? readdir(dir) : nullptr)
        n += e->d_name[0] != '.';
    if (dir)
        closedir(dir);
    return n;
}

} // namespace

// cardhub with its default cap (256 connections) under a descriptor limit
// of 600, and 300 client processes that each hold one connection without
// keying it. Each connection costs the service its socket and a wake-up
// event, and each client process one descriptor that watches its end: 256
// connections of 300 processes need about 820. The service never runs out
// of descriptors, which the room made at the cap needs (an accept that
// succeeds): with a hard limit above its need it raises its own, and a new
// client of the library is answered beside the 300, by a connection that
// made room; with a hard limit of 600 it serves fewer connections at once
// and watches fewer processes, says so, refuses the processes beyond them,
// and answers a new client once the holders are gone.
TEST(DescriptorLimit, CardhubStaysWithinItsLimitAtItsCap)
{
    struct Case {
        const char *name;
        rlim_t hard;
        bool raised;
    };
    const Case cases[] = {{"hard limit above the need", 4096, true}, {"hard limit of 600", 600, false}};
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 4096)
        GTEST_SKIP() << "the test needs a hard limit of 4,096 descriptors";
    const auto answered = [] {
        iso24727ReturnCode code = API_COMMUNICATION_FAILURE;
        std::thread([&] {
            ClientStub::StringList names;
            code = ClientStub::current().DSIList(1, names);
        }).join();
        return code != API_COMMUNICATION_FAILURE;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string conf = env.userConfigDir() + "/Quorvane.conf";
        std::ofstream(conf)
            << "ISO24727C\n{\n WaitTimeForServer 5000\n}\nISO24727S\n{\n KeyAgreementTimeout 60000\n}\n";
        Service service{CARDHUB_PROGRAM};
        const std::string errors = service.runtime.path() + "/errors";
        const auto began = Clock::now();
        Start s = service.start({}, -1, [&] {
            rlimit r{600, c.hard};
            setrlimit(RLIMIT_NOFILE, &r);
            const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
        });
        ASSERT_EQ(s.status, 0) << s.errors;
        ASSERT_GT(service.pid(), 0);
        const std::size_t before = descriptorCount(service.pid());

        // The holders: each connects and waits for the test's end.
        int hold[2];
        ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
        std::vector<pid_t> holders;
        for (int i = 0; i < 300; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(hold[1]);
                int fd = -1;
                for (int tries = 0; tries < 2000; ++tries) {
                    const int error = qv::platform::connectLocalSocket(service.socketPath(), fd);
                    if (error == 0)
                        break;
                    if (error != EAGAIN)
                        _exit(2);
                    usleep(5000);
                }
                char byte = 0;
                while (read(hold[0], &byte, 1) > 0) {
                }
                _exit(0);
            }
            holders.push_back(pid);
        }
        close(hold[0]);
        // Until the service's descriptors have been the same for a second.
        const auto settled = [&] {
            std::size_t now = 0, last = 0;
            for (auto stable = Clock::now(); Clock::now() - stable < std::chrono::seconds(1);) {
                now = descriptorCount(service.pid());
                if (now != last)
                    stable = Clock::now();
                last = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return now;
        };
        const std::size_t held = settled();
        const auto limit = openFilesLimit(service.pid());
        std::cout << "[ figure ] " << held << " descriptors beside 300 holders (" << before << " before them), limit "
                  << limit.first << "/" << limit.second << "\n";
        EXPECT_LE(static_cast<long>(held), limit.first);
        if (c.raised) {
            EXPECT_GE(limit.first, 64 + 4 * 256);
            EXPECT_TRUE(answered()) << "beside the holders";
        } else {
            EXPECT_EQ(limit.first, 600);
        }

        close(hold[1]);
        for (const pid_t pid : holders)
            waitpid(pid, nullptr, 0);
        if (!c.raised) {
            settled();
            EXPECT_TRUE(answered()) << "after the holders";
        }
        EXPECT_EQ(service.stop(), 0);
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        const std::string text = readText(errors);
        EXPECT_EQ(text.find("accept failed"), std::string::npos) << text.substr(0, 2000);
        // Each run of like events has a line or two with its count.
        for (const char *what : {"closed: no key agreement yet", "client processes watched already"}) {
            const EventLines found = eventLines(text, what);
            std::cout << "[ figure ] " << found.lines << " lines for " << found.events << " events \"" << what
                      << "\" in " << seconds << " s\n";
            EXPECT_LE(found.lines, mostRunLines(seconds)) << what << "\n" << text.substr(0, 2000);
        }
        EXPECT_NE(text.find("closed: no key agreement yet"), std::string::npos) << text.substr(0, 2000);
        if (!c.raised) {
            EXPECT_NE(text.find("serves at most 178 connections at once, not 256"), std::string::npos)
                << text.substr(0, 2000);
            EXPECT_NE(text.find("client processes watched already"), std::string::npos) << text.substr(0, 2000);
        }
        std::remove(conf.c_str());
    }
}
