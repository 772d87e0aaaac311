// The program cardhub as a real process: its start, single instance, worker
// pool, peers, hostile clients and stop, with clients in other processes.

#include <sys/file.h>
#include <sys/mman.h>

#include <atomic>

#include "HostTestSupport.h"
#include "qv/platform/LocalSocket.h"
#include "qv/platform/PrivateDirectories.h"
#include "qvtest/TempDir.h"

using namespace hosttest;

namespace
{

const std::string kProgram = CARDHUB_PROGRAM;

// Flags of an open descriptor as /proc/<pid>/fdinfo shows them (octal).
long descriptorFlags(long pid, const std::string &fd)
{
    std::istringstream in(readText("/proc/" + std::to_string(pid) + "/fdinfo/" + fd));
    std::string key;
    while (in >> key) {
        std::string value;
        in >> value;
        if (key == "flags:")
            return std::strtol(value.c_str(), nullptr, 8);
    }
    return -1;
}

std::vector<std::string> descriptors(long pid)
{
    std::vector<std::string> fds;
    std::string base = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(base.c_str());
    while (dir && readdir(dir)) {
    }
    if (dir)
        closedir(dir);
    dir = opendir(base.c_str());
    while (dirent *e = dir ? readdir(dir) : nullptr)
        if (e->d_name[0] != '.')
            fds.push_back(e->d_name);
    if (dir)
        closedir(dir);
    return fds;
}

class Cardhub : public ::testing::Test
{
protected:
    Service service{kProgram};
};

} // namespace

TEST_F(Cardhub, StartsDetachedWithLockAndSocketInTheRuntimeDirectory)
{
    // A descriptor handed down by the starter must not stay in the service.
    int inherited[2];
    ASSERT_EQ(pipe(inherited), 0);
    std::string inheritedName = linkOf("/proc/self/fd/" + std::to_string(inherited[0]));
    Start s = service.start({}, inherited[0]);
    close(inherited[0]);
    close(inherited[1]);
    ASSERT_EQ(s.status, 0) << s.errors;
    ASSERT_GT(service.pid(), 0);
    std::cout << "[ figure ] start until the started process exits: " << s.seconds * 1000 << " ms\n";

    struct stat st {
    };
    ASSERT_EQ(lstat(service.lockPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat(service.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Detached: a session of its own, and the starter's wait already done.
    // The starter leaves as soon as the socket listens, so the new session
    // may come a moment after the start returned.
    const std::string self = std::to_string(service.pid());
    std::string session;
    EXPECT_TRUE(eventually([&] {
        const auto fields = statFields(service.pid());
        session = fields.size() > 3 ? fields[3] : "";
        return session == self;
    })) << "session "
        << session << " of " << self;
    // The first worker starts in the serving process after the socket exists.
    EXPECT_TRUE(eventually([&] { return workers(service.pid()) == 1; })) << workers(service.pid());

    auto client = connectClient();
    EXPECT_TRUE(callNotServed<14>(*client));
    EXPECT_TRUE(callNotServed<17>(*client));
    EXPECT_TRUE(callNotServed<49>(*client));

    for (const auto &fd : descriptors(service.pid())) {
        std::string target = linkOf("/proc/" + std::to_string(service.pid()) + "/fd/" + fd);
        EXPECT_NE(target, inheritedName) << "inherited descriptor " << fd << " kept";
        if (std::stoi(fd) > 2) {
            EXPECT_NE(descriptorFlags(service.pid(), fd) & O_CLOEXEC, 0) << fd << " " << target;
        }
    }
    client.reset();
    EXPECT_EQ(service.stop(), 0);
    EXPECT_NE(lstat(service.socketPath().c_str(), &st), 0) << "socket file left behind";
}

TEST_F(Cardhub, ClosedStandardStreamsAreOpenedOnTheNullDevice)
{
    Start s = service.start({}, -1, [] {
        close(0);
        close(1);
    });
    ASSERT_EQ(s.status, 0) << s.errors;
    std::string fd = "/proc/" + std::to_string(service.pid()) + "/fd/";
    EXPECT_EQ(linkOf(fd + "0"), "/dev/null");
    EXPECT_EQ(linkOf(fd + "1"), "/dev/null");
    auto client = connectClient();
    EXPECT_TRUE(callNotServed<14>(*client));
}

TEST_F(Cardhub, SecondStartExitsAtOnceAndTheFirstServesOn)
{
    ASSERT_EQ(service.start().status, 0);
    long first = service.pid();
    auto client = connectClient();
    ASSERT_TRUE(callNotServed<18>(*client));

    Start second = startProgram(kProgram, service.runtime.path());
    EXPECT_EQ(second.status, 255);
    EXPECT_EQ(second.errors, "");
    std::cout << "[ figure ] second start exits after " << second.seconds * 1000 << " ms\n";
    // At once means without waiting for anything; a loaded machine with
    // sanitizers still needs seconds to load the program.
    EXPECT_LT(second.seconds, 15.0);

    EXPECT_TRUE(callNotServed<19>(*client));
    EXPECT_EQ(childrenRunning(kProgram), std::vector<long>{first});
}

TEST_F(Cardhub, SocketOfAKilledInstanceIsReplaced)
{
    ASSERT_EQ(service.start().status, 0);
    EXPECT_EQ(service.stop(SIGKILL), 128 + SIGKILL);
    struct stat st {
    };
    ASSERT_EQ(lstat(service.socketPath().c_str(), &st), 0);
    Start again = service.start();
    ASSERT_EQ(again.status, 0) << again.errors;
    auto client = connectClient();
    EXPECT_TRUE(callNotServed<20>(*client));
}

namespace
{

// What a cleaner of the runtime folder, or a hand, does under a serving
// instance.
struct Removal {
    const char *name;
    enum { Socket, SocketForADeadOne, FolderContents } what;
};

std::ostream &operator<<(std::ostream &out, const Removal &r)
{
    return out << r.name;
}

class CardhubWhoseSocketGoes : public Cardhub, public ::testing::WithParamInterface<Removal>
{
};

// Leaves a socket file at path that nobody listens on.
void deadSocketAt(const std::string &path)
{
    int fd = -1;
    ASSERT_EQ(qv::platform::listenLocalSocket(path, 1, fd), 0);
    close(fd);
}

} // namespace

// The socket removed under a serving instance, or another file put in its
// place, or the folder's contents removed (the lock too): a start that a
// client makes then adds no instance that waits for the lock, a new
// client's call is served within its wait, and one instance remains; with
// its lock kept, the instance's connections go on.
TEST_P(CardhubWhoseSocketGoes, ANewClientIsServedAndOneInstanceRemains)
{
    const Removal &c = GetParam();
    ASSERT_EQ(service.start().status, 0);
    const long first = service.pid();
    auto early = connectClient();
    ASSERT_TRUE(callNotServed<18>(*early));
    ASSERT_EQ(unlink(service.socketPath().c_str()), 0);
    if (c.what == Removal::SocketForADeadOne)
        deadSocketAt(service.socketPath());
    if (c.what == Removal::FolderContents) {
        ASSERT_EQ(unlink(service.lockPath().c_str()), 0);
    }
    // As a client that finds no service does.
    Start started = startProgram(kProgram, service.runtime.path());
    std::cout << "[ figure ] " << c.name << ": a start returned " << started.status << " after "
              << started.seconds * 1000 << " ms\n";
    const auto began = Clock::now();
    bool served = false;
    try {
        auto client = std::make_unique<ClientStream>(
            ClientDevice(qv::streamlib::basic_pipe<char>(qv::streamlib::pipeName(), std::chrono::milliseconds(10000))));
        served = callNotServed<19>(*client);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "no service: " << e.what();
    }
    std::cout << "[ figure ] " << c.name << ": a new client's call ended after "
              << std::chrono::duration<double, std::milli>(Clock::now() - began).count() << " ms\n";
    EXPECT_TRUE(served);
    std::vector<long> running;
    EXPECT_TRUE(eventually(
        [&] {
            running = childrenRunning(kProgram);
            return running.size() == 1;
        },
        10000))
        << running.size() << " instances run";
    if (c.what != Removal::FolderContents) {
        EXPECT_EQ(started.status, 255);
        EXPECT_EQ(started.errors, "");
        EXPECT_EQ(running, std::vector<long>{first});
        EXPECT_TRUE(callNotServed<20>(*early));
    }
    for (long pid : childrenRunning(kProgram))
        if (pid != first) {
            kill(static_cast<pid_t>(pid), SIGKILL);
            waitExit(pid);
        }
}

INSTANTIATE_TEST_SUITE_P(Removals, CardhubWhoseSocketGoes,
                         ::testing::Values(Removal{"TheSocket", Removal::Socket},
                                           Removal{"TheSocketForADeadOne", Removal::SocketForADeadOne},
                                           Removal{"TheFolderContents", Removal::FolderContents}),
                         [](const ::testing::TestParamInfo<Removal> &p) { return p.param.name; });

namespace
{

// An instance that holds the lock and no longer listens (ending after a stop
// signal, its clean-up under way), played by the test: what a new start does
// while it waits, and what the test does 400 ms after the start has reached
// the lock.
struct EndingHolder {
    const char *name;
    enum { Frees, StartsListening, KeepsIt } then;
    int status;   // of the started process
    bool givesUp; // after the whole wait, with a line naming the lock
};

class CardhubBesideAnEndingInstance : public Cardhub, public ::testing::WithParamInterface<EndingHolder>
{
};

// How long a start waits at most for the lock of an instance that does not
// listen.
constexpr double kEndingInstanceWaitSeconds = 5.0;

// A process of ours running the program that has the file at path open.
bool startedHasOpen(const std::string &path)
{
    for (long pid : childrenRunning(kProgram))
        for (const auto &fd : descriptors(pid))
            if (linkOf("/proc/" + std::to_string(pid) + "/fd/" + fd) == path)
                return true;
    return false;
}

} // namespace

TEST_P(CardhubBesideAnEndingInstance, StartWaitsForTheLockOnlyWhileNobodyListens)
{
    const EndingHolder &c = GetParam();
    // Tracing on, in folders and a switch of the test's own: a client that
    // starts the service gives it /dev/null for standard error, so what it
    // says must be in the log too.
    qvtest::TempDir user;
    const std::string segment = "cardhub_ending_" + std::to_string(getpid());
    ASSERT_EQ(qv::platform::createDirectories(user.path() + "/apps/Tarvo/Veldmark/conf", 0700), 0);
    std::ofstream(user.path() + "/apps/Tarvo/Veldmark/conf/STATUSLOG") << "true";
    int lock = open(service.lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    std::unique_ptr<qv::streamlib::detail::pipe_listener> other;
    std::atomic<bool> returned{false};
    Clock::time_point stepAt{};
    std::thread step([&] {
        // Loading the program takes a while under sanitizers: the step
        // comes once the start has opened the lock file (or has ended).
        while (!returned.load() && !startedHasOpen(service.lockPath()))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        stepAt = Clock::now();
        if (c.then == EndingHolder::Frees)
            close(lock);
        else if (c.then == EndingHolder::StartsListening)
            other = std::make_unique<qv::streamlib::detail::pipe_listener>(service.socketPath());
    });
    Start s = service.start({}, -1, [&] {
        setenv("APPDATA", (user.path() + "/apps").c_str(), 1);
        setenv("TEMP", user.path().c_str(), 1);
        setenv("TARVO_QUORVANE_LOG_SEGMENT", segment.c_str(), 1);
    });
    const Clock::time_point returnedAt = Clock::now();
    returned = true;
    shm_unlink((segment + "_" + std::to_string(geteuid())).c_str());
    step.join();
    if (c.then != EndingHolder::Frees)
        close(lock);
    const std::string log = readText(user.path() + "/apps/Tarvo/Veldmark/logs/TarvoQV.log");
    std::cout << "[ figure ] " << c.name << ": the start returned after " << s.seconds * 1000 << " ms, "
              << std::chrono::duration<double, std::milli>(returnedAt - stepAt).count() << " ms after the step\n";
    EXPECT_EQ(s.status, c.status) << s.errors;
    if (c.givesUp) {
        EXPECT_GE(s.seconds, kEndingInstanceWaitSeconds * 0.9);
        EXPECT_NE(s.errors.find("cardhub: another instance holds " + service.lockPath()), std::string::npos)
            << s.errors;
        EXPECT_NE(log.find("cardhub: another instance holds " + service.lockPath()), std::string::npos) << log;
    } else {
        EXPECT_EQ(log.find("another instance holds"), std::string::npos) << log;
        // The start waited for the step.
        EXPECT_GT(returnedAt, stepAt);
        EXPECT_EQ(s.errors, "");
    }
    if (c.status == 0) {
        auto client = connectClient();
        EXPECT_TRUE(callNotServed<21>(*client));
    } else {
        EXPECT_TRUE(childrenRunning(kProgram).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, CardhubBesideAnEndingInstance,
                         ::testing::Values(EndingHolder{"FreesTheLock", EndingHolder::Frees, 0, false},
                                           EndingHolder{"AnotherStartListens", EndingHolder::StartsListening, 255,
                                                        false},
                                           EndingHolder{"NeverLetsGo", EndingHolder::KeepsIt, 255, true}),
                         [](const ::testing::TestParamInfo<EndingHolder> &p) { return p.param.name; });

namespace
{

std::string hostName()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// XDG_CACHE_HOME for one test: a short folder of its own under /tmp, so the
// socket path stays far below its length limit wherever the checkout
// lives. Set in this process too, so that clients find the same socket.
class CacheHome
{
public:
    CacheHome()
    {
        const char *old = std::getenv("XDG_CACHE_HOME");
        had_ = old != nullptr;
        if (old)
            old_ = old;
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        hadRuntime_ = std::getenv("XDG_RUNTIME_DIR") != nullptr;
        if (hadRuntime_)
            oldRuntime_ = std::getenv("XDG_RUNTIME_DIR");
        unsetenv("XDG_RUNTIME_DIR");
    }
    ~CacheHome()
    {
        if (had_)
            setenv("XDG_CACHE_HOME", old_.c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
        if (hadRuntime_)
            setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    }
    std::string runtime() const { return cache.path() + "/tarvo/run-" + hostName(); }

    qvtest::TempDir cache;

private:
    bool had_ = false;
    std::string old_;
    bool hadRuntime_ = false;
    std::string oldRuntime_;
};

// Starts the program without XDG_RUNTIME_DIR, with XDG_CACHE_HOME as set.
Start startWithoutRuntimeDir()
{
    const std::string cache = std::getenv("XDG_CACHE_HOME");
    return startProgram(kProgram, "", {}, -1, [cache] {
        unsetenv("XDG_RUNTIME_DIR");
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    });
}

} // namespace

TEST_F(Cardhub, WithoutXdgRuntimeDirItServesFromAPrivateFolderUnderTheCache)
{
    CacheHome home;
    Start s = startWithoutRuntimeDir();
    ASSERT_EQ(s.status, 0) << s.errors;
    long pid = servingProcess(kProgram);
    ASSERT_GT(pid, 0);
    struct stat st {
    };
    ASSERT_EQ(lstat(home.runtime().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(qv::streamlib::detail::pipePath(qv::streamlib::pipeName()),
              home.runtime() + "/" + qv::streamlib::pipeName());
    auto client = connectClient();
    EXPECT_TRUE(callNotServed<20>(*client));
    client.reset();
    kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
}

TEST_F(Cardhub, AFallbackFolderOthersCanReachMeansNoServiceAndSaysWhich)
{
    CacheHome home;
    // Made before the service, by someone who left it open to others.
    ASSERT_EQ(qv::platform::createDirectories(home.runtime(), 0755), 0);
    ASSERT_EQ(chmod(home.runtime().c_str(), 0755), 0);
    Start s = startWithoutRuntimeDir();
    EXPECT_EQ(s.status, 255);
    EXPECT_EQ(s.errors, "cardhub: no private runtime directory: the runtime directory " + home.runtime() +
                            " is not private (it must be a folder owned by this user with no access for group or "
                            "others)\n");
    EXPECT_TRUE(childrenRunning(kProgram).empty());
    struct stat st {
    };
    EXPECT_NE(lstat((home.runtime() + "/" + qv::streamlib::pipeName()).c_str(), &st), 0);
}

TEST_F(Cardhub, LockFileThatCannotBeOpenedFailsClosed)
{
    // A link in the lock file's place is never followed.
    qvtest::TempDir elsewhere;
    std::string target = elsewhere.path() + "/target";
    ASSERT_EQ(symlink(target.c_str(), service.lockPath().c_str()), 0);
    Start s = service.start();
    EXPECT_EQ(s.status, 255);
    EXPECT_NE(s.errors.find("cardhub: cannot lock"), std::string::npos) << s.errors;
    struct stat st {
    };
    EXPECT_NE(lstat(target.c_str(), &st), 0);
    EXPECT_NE(lstat(service.socketPath().c_str(), &st), 0);
}

TEST_F(Cardhub, PoolHoldsOneWorkerMoreThanConnectionsAndKeepsThem)
{
    ASSERT_EQ(service.start().status, 0);
    const int n = 4;
    std::vector<std::unique_ptr<ClientProcess>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<ClientProcess>(connectedUntilEnd));
        ASSERT_EQ(clients.back()->next(), 'c');
    }
    EXPECT_TRUE(eventually([&] { return workers(service.pid()) == n + 1; })) << workers(service.pid());
    clients.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(workers(service.pid()), n + 1);

    // The last client leaving does not stop the service.
    auto client = connectClient();
    EXPECT_TRUE(callNotServed<21>(*client));
    EXPECT_EQ(workers(service.pid()), n + 1);
}

TEST_F(Cardhub, HostileClientsEndTheirConnectionOnlyWhileAWellBehavedOneIsServed)
{
    ASSERT_EQ(service.start().status, 0);
    long pid = service.pid();
    // The well-behaved client calls on in its own process.
    ClientProcess good([](const ClientProcess::Note &note) {
        auto client = connectClient();
        note('c');
        for (int i = 0; i < 300; ++i)
            if (!callNotServed<23>(*client) || !callNotServed<26>(*client))
                return 1;
        return 0;
    });
    ASSERT_EQ(good.next(), 'c');

    std::string request = prx::requestOf<15>(ClientData{0, 1}, 7);
    struct Case {
        const char *what;
        std::function<int()> body; // 0: ended (or served) as it should
    } cases[] = {
        {"closes during the key agreement",
         [] {
             int fd = -1;
             if (qv::platform::connectLocalSocket(qv::streamlib::detail::pipePath(qv::streamlib::pipeName()), fd))
                 return 1;
             std::size_t sent = 0;
             qv::platform::sendBytes(fd, -1, "\x01\x00", 2, sent);
             qv::platform::closeDescriptor(fd);
             return 0;
         }},
        {"id 53",
         [] {
             auto c = connectClient();
             send(*c, prx::encode(53u) + prx::encode(ClientData{0, 0}));
             return endsWithoutReply(*c) ? 0 : 1;
         }},
        {"a value that does not decode",
         [] {
             auto c = connectClient();
             send(*c, prx::encode(4u) + "22 serialization::archive 9 x\n");
             return endsWithoutReply(*c) ? 0 : 1;
         }},
        {"an oversized announcement",
         [] {
             auto c = connectClient();
             send(*c,
                  prx::encode(4u) + prx::encode(ClientData{0, 0}) + "22 serialization::archive 9 99999999999 abc\n");
             return endsWithoutReply(*c) ? 0 : 1;
         }},
        {"garbage after a request",
         [&] {
             auto c = connectClient();
             send(*c, request + "garbage\n");
             std::string expected = notServedReply<15>();
             if (receive(*c, expected.size()) != expected)
                 return 2;
             return endsWithoutReply(*c) ? 0 : 1;
         }},
        {"stops reading its replies",
         [&] {
             // Its writes soon block for good: the process ends under them.
             std::thread([&] {
                 auto c = connectClient();
                 for (int i = 0; i < 4000; ++i)
                     send(*c, request);
             }).detach();
             std::this_thread::sleep_for(std::chrono::milliseconds(500));
             return 0;
         }},
        {"killed in mid-call",
         [&] {
             auto c = connectClient();
             send(*c, request.substr(0, request.size() / 2));
             kill(getpid(), SIGKILL);
             return 1;
         }},
    };
    for (const auto &c : cases) {
        ClientProcess hostile([&](const ClientProcess::Note &) { return c.body(); });
        int status = hostile.wait();
        if (std::string(c.what) == "killed in mid-call")
            EXPECT_EQ(status, 128 + SIGKILL);
        else
            EXPECT_EQ(status, 0) << c.what;
    }
    EXPECT_EQ(good.wait(), 0);
    EXPECT_EQ(childrenRunning(kProgram), std::vector<long>{pid});
    // Every hostile connection has ended: no worker is busy, and a new
    // client needs no new worker.
    int before = workers(pid);
    auto client = connectClient();
    EXPECT_TRUE(callNotServed<28>(*client));
    EXPECT_EQ(workers(pid), before);
}

TEST_F(Cardhub, ClientOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client under another uid";
    ASSERT_EQ(service.start().status, 0);
    // Let the stranger reach the socket; the kernel's credentials decide.
    chmod(service.runtime.path().c_str(), 0777);
    chmod(service.socketPath().c_str(), 0666);
    std::string path = service.socketPath();
    ClientProcess stranger([&](const ClientProcess::Note &) {
        if (setuid(65534) != 0)
            return 10;
        int fd = -1;
        if (qv::platform::connectLocalSocket(path, fd) != 0)
            return 11;
        std::size_t sent = 0;
        qv::platform::sendBytes(fd, -1, "hello", 5, sent);
        char c;
        std::size_t got = 0;
        int error = qv::platform::receiveBytes(fd, -1, &c, 1, got);
        return (error == 0 && got == 0) || error == ECONNRESET ? 0 : 12;
    });
    EXPECT_EQ(stranger.wait(), 0);
    chmod(service.runtime.path().c_str(), 0700);
    chmod(service.socketPath().c_str(), 0600);
    auto client = connectClient();
    EXPECT_TRUE(callNotServed<22>(*client));
    EXPECT_TRUE(eventually([&] { return workers(service.pid()) == 2; })) << workers(service.pid());
}

TEST_F(Cardhub, EachStopSignalEndsLiveConnectionsAndExitsZero)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ASSERT_EQ(service.start().status, 0) << strsignal(signal);
        ClientProcess served(connectedUntilEnd);
        ASSERT_EQ(served.next(), 'c');
        // One connection still in its key agreement, its worker in a read.
        ClientProcess keying([](const ClientProcess::Note &note) {
            int fd = -1;
            if (qv::platform::connectLocalSocket(qv::streamlib::detail::pipePath(qv::streamlib::pipeName()), fd))
                return 1;
            note('c');
            char c;
            std::size_t got = 0;
            int error = qv::platform::receiveBytes(fd, -1, &c, 1, got);
            return error == 0 && got == 0 ? 0 : 2;
        });
        ASSERT_EQ(keying.next(), 'c');
        ASSERT_TRUE(eventually([&] { return workers(service.pid()) == 3; }));
        auto began = Clock::now();
        EXPECT_EQ(service.stop(signal), 0) << strsignal(signal);
        std::cout << "[ figure ] " << strsignal(signal)
                  << " to exit: " << std::chrono::duration<double, std::milli>(Clock::now() - began).count() << " ms\n";
        EXPECT_EQ(served.wait(), 0);
        EXPECT_EQ(keying.wait(), 0);
        struct stat st {
        };
        EXPECT_NE(lstat(service.socketPath().c_str(), &st), 0);
    }
}
