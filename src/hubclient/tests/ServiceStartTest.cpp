// The client with the real cardhub beside the library: Initialize starts
// it, a running service is reused, no zombie stays, a thread's first call
// never starts it, and a thread reaches a restarted service again.
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "StreamTestSupport.h"
#include "hubclient/ClientStub.h"
#include "qv/platform/PrivateDirectories.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

using qv::iso24727::client::ClientStub;
using StringList = ClientStub::StringList;

namespace
{

const qvtest::Environment &env = qvtest::environment();

// The service answers the calls it serves no entry point for with this
// (CardApplicationEndSession is one of them).
const iso24727ReturnCode kNotImplemented = API_NOT_IMPLEMENTED;

// The service's framework reads its readers from the fake provider: a first
// Initialize of this process registers it (0), every later one to the same
// service finds it registered (1).
const bool g_config = [] {
    std::ofstream(qvtest::environment().userConfigDir() + "/Quorvane.conf", std::ios::trunc)
        << "IFD\n{\n  Provider\n  {\n    fake_reader_provider \"\"\n  }\n  ProviderMonitoringInterval 0\n}\n";
    return true;
}();

template <class F> void onNewThread(F f)
{
    std::thread t(f);
    t.join();
}

bool alive(long pid)
{
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    // A killed service that nobody has reaped yet counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    stat >> pidText >> name >> state;
    return state != "Z";
}

class ServiceStart : public ::testing::Test
{
protected:
    ~ServiceStart() override { stopService(); }

    std::string socketPath() const { return qv::streamlib::detail::pipePath(qv::streamlib::pipeName()); }

    // The pid of the cardhub that serves this test's runtime directory, 0
    // when none does: the process that listens is not the one that made the
    // socket (that one has ended), so it is found by its environment.
    long servicePid() const
    {
        const std::string mark = "XDG_RUNTIME_DIR=" + runtime.path();
        DIR *dir = opendir("/proc");
        long found = 0;
        while (dirent *e = dir ? readdir(dir) : nullptr) {
            char *end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (*end != '\0' || pid <= 0 || !alive(pid))
                continue;
            const std::string base = "/proc/" + std::string(e->d_name);
            char exe[4096];
            ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
            if (n <= 0)
                continue;
            exe[n] = '\0';
            std::string program(exe);
            if (program.size() < 8 || program.compare(program.size() - 8, 8, "/cardhub") != 0)
                continue;
            std::ifstream in(base + "/environ", std::ios::binary);
            for (std::string entry; std::getline(in, entry, '\0');)
                if (entry == mark)
                    found = pid;
        }
        if (dir)
            closedir(dir);
        return found;
    }

    static bool waitGone(long pid)
    {
        for (int i = 0; i < 500 && alive(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !alive(pid);
    }

    // A killed process's threads may still be going when its leader shows
    // as ended; its sockets are closed once nobody listens any more.
    bool waitNoListener() const
    {
        for (int i = 0; i < 500; ++i) {
            qv::streamlib::detail::pipe_impl<char> probe;
            try {
                probe.connect(qv::streamlib::detail::pipePath(qv::streamlib::pipeName()),
                              qv::streamlib::detail::timeout::fromNow(0));
            } catch (...) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void stopService()
    {
        long pid = servicePid();
        if (pid > 0) {
            kill(static_cast<pid_t>(pid), SIGTERM);
            waitGone(pid);
        }
    }

    streamtest::RuntimeDir runtime;
};

} // namespace

TEST_F(ServiceStart, InitializeStartsTheServiceAndCallsItThrough)
{
    ASSERT_EQ(servicePid(), 0);
    onNewThread([] { EXPECT_EQ(ClientStub::current().Initialize(), API_OK); });
    long pid = servicePid();
    EXPECT_GT(pid, 0);
}

TEST_F(ServiceStart, InitializeWithTheServiceRunningGoesThroughTheRunningOne)
{
    onNewThread([] { ASSERT_EQ(ClientStub::current().Initialize(), API_OK); });
    long first = servicePid();
    ASSERT_GT(first, 0);
    onNewThread([] {
        EXPECT_EQ(ClientStub::current().Initialize(), API_ALREADY_INITIALIZED);
        EXPECT_EQ(ClientStub::current().Initialize(), API_ALREADY_INITIALIZED);
    });
    EXPECT_EQ(servicePid(), first);
}

namespace
{
std::atomic<int> g_sigchld{0};
void countSigchld(int)
{
    ++g_sigchld;
}
} // namespace

TEST_F(ServiceStart, NoZombieStaysAndTheCallersSignalHandlingIsUntouched)
{
    struct sigaction mine {
    };
    mine.sa_handler = &countSigchld;
    sigemptyset(&mine.sa_mask);
    struct sigaction old {
    };
    ASSERT_EQ(sigaction(SIGCHLD, &mine, &old), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t oldMask;
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

    onNewThread([] { EXPECT_EQ(ClientStub::current().Initialize(), API_OK); });
    onNewThread([] { EXPECT_EQ(ClientStub::current().Initialize(), API_ALREADY_INITIALIZED); });

    // Both started processes have been waited for; no child is left at all.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    struct sigaction now {
    };
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &countSigchld);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGUSR2));

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGCHLD, &old, nullptr);
}

TEST_F(ServiceStart, AThreadsFirstCallDoesNotStartTheService)
{
    onNewThread([] { EXPECT_EQ(ClientStub::current().CardApplicationEndSession(1), API_COMMUNICATION_FAILURE); });
    EXPECT_EQ(servicePid(), 0);
}

TEST_F(ServiceStart, AKilledServiceIsStartedAgainByEachThreadsNextCall)
{
    streamtest::Latch started(1), ready(2), killed(1), done(2);
    iso24727ReturnCode before[2] = {API_OK, API_OK};
    iso24727ReturnCode after[2] = {API_OK, API_OK};
    auto body = [&](int n) {
        if (n == 0) {
            before[n] = ClientStub::current().Initialize();
            started.arrive();
        } else {
            started.wait();
            before[n] = ClientStub::current().CardApplicationEndSession(1);
        }
        ready.arrive();
        killed.wait();
        after[n] = ClientStub::current().CardApplicationEndSession(1);
        done.arrive();
    };
    std::thread a(body, 0);
    // The second thread's first call needs the service the first one started.
    std::thread b(body, 1);
    ready.wait();
    long first = servicePid();
    ASSERT_GT(first, 0);
    kill(static_cast<pid_t>(first), SIGKILL);
    ASSERT_TRUE(waitGone(first));
    ASSERT_TRUE(waitNoListener());
    killed.arrive();
    done.wait();
    a.join();
    b.join();
    EXPECT_EQ(before[0], API_OK);
    EXPECT_EQ(before[1], kNotImplemented);
    EXPECT_EQ(after[0], kNotImplemented);
    EXPECT_EQ(after[1], kNotImplemented);
    long second = servicePid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
}

// Without XDG_RUNTIME_DIR the runtime directory is a folder under the
// user's cache; one that others can reach starts no service, and the
// client's log names it and says why.
TEST_F(ServiceStart, AFallbackFolderThatIsNotPrivateIsNamedInTheLog)
{
    qvtest::TempDir cache;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string folder = cache.path() + "/tarvo/run-" + host;
    ASSERT_EQ(qv::platform::createDirectories(folder, 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const std::string oldRuntime = runtime.path();
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    env.clearLog();
    iso24727ReturnCode code = API_OK;
    onNewThread([&] { code = ClientStub::current().Initialize(); });
    unsetenv("XDG_CACHE_HOME");
    setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
    EXPECT_EQ(code, API_COMMUNICATION_FAILURE);
    const std::string log = env.logMessages();
    EXPECT_NE(log.find("cardhub not started: the runtime directory " + folder + " is not private"), std::string::npos)
        << log;
    struct stat st {
    };
    EXPECT_NE(lstat((folder + "/" + qv::streamlib::pipeName()).c_str(), &st), 0);
}

// A runtime directory so deep that the socket's path passes the system's
// limit starts no service either, and the log says so.
TEST_F(ServiceStart, ASocketPathTooLongIsNamedInTheLog)
{
    const std::string deep = runtime.path() + "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    const std::string oldRuntime = runtime.path();
    setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    env.clearLog();
    iso24727ReturnCode code = API_OK;
    onNewThread([&] { code = ClientStub::current().Initialize(); });
    setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
    EXPECT_EQ(code, API_COMMUNICATION_FAILURE);
    const std::string log = env.logMessages();
    EXPECT_NE(log.find("cardhub not started: the socket path " + deep + "/" + qv::streamlib::pipeName() +
                       " is longer than the system allows"),
              std::string::npos)
        << log;
}
