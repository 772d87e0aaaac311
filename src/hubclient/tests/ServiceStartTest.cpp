// The client with the real cardhub beside the library: Initialize starts
// it, a running service is reused, no zombie stays, a thread's first call
// never starts it, and a thread reaches a restarted service again.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include "ServiceFixture.h"
#include "qv/platform/PrivateDirectories.h"
#include "qvtest/TempDir.h"
#include "qvtest/SpawnHook.h"

namespace
{
// Every start of cardhub goes through posix_spawn: the program exports its
// own, which counts them and hands on to the C library's.
std::atomic<int> g_serviceStarts{0};
} // namespace

extern "C" __attribute__((visibility("default"))) int posix_spawn(pid_t *pid, const char *path,
                                                                  const posix_spawn_file_actions_t *actions,
                                                                  const posix_spawnattr_t *attributes,
                                                                  char *const argv[], char *const envp[])
{
    if (qvtest::spawnsCardhub(path))
        ++g_serviceStarts;
    return qvtest::nextSpawn(pid, path, actions, attributes, argv, envp);
}

TEST_F(ServiceStart, InitializeStartsTheServiceOnlyWhenNobodyListens)
{
    g_serviceStarts = 0;
    onNewThread([] { ASSERT_EQ(ClientStub::current().Initialize(), API_OK); });
    EXPECT_EQ(g_serviceStarts.load(), 1);
    const long pid = servicePid();
    ASSERT_GT(pid, 0);

    // A running service: a thread's first Initialize and its next one
    // connect to it and start nothing.
    g_serviceStarts = 0;
    onNewThread([] {
        EXPECT_EQ(ClientStub::current().Initialize(), API_ALREADY_INITIALIZED);
        EXPECT_EQ(ClientStub::current().Initialize(), API_ALREADY_INITIALIZED);
    });
    EXPECT_EQ(g_serviceStarts.load(), 0);
    EXPECT_EQ(servicePid(), pid);
}

// Twenty threads whose Initialize finds nobody listening at once start one
// service between them, and all are served by it.
TEST_F(ServiceStart, TwentyCallersThatFindNoServiceStartItOnce)
{
    g_serviceStarts = 0;
    streamtest::Latch ready(20), go(1);
    std::vector<iso24727ReturnCode> codes(20, API_INTERNAL_ERROR);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < codes.size(); ++i)
        callers.emplace_back([&, i] {
            ClientStub &stub = ClientStub::current();
            ready.arrive();
            go.wait();
            codes[i] = stub.Initialize();
        });
    ready.wait();
    go.arrive();
    for (std::thread &t : callers)
        t.join();
    std::cout << "[ figure ] 20 callers at once started the service " << g_serviceStarts.load() << " times\n";
    EXPECT_EQ(g_serviceStarts.load(), 1);
    for (std::size_t i = 0; i < codes.size(); ++i)
        EXPECT_TRUE(codes[i] == API_OK || codes[i] == API_ALREADY_INITIALIZED) << i << ": " << codes[i];
}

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
    const int watch = first > 0 ? watchProcess(first) : -1;
    if (first > 0)
        kill(static_cast<pid_t>(first), SIGKILL);
    // The threads' connections end only with the last thread of the killed
    // service: a call made before goes out on a connection that then ends.
    const bool gone = first > 0 && waitGone(first) && waitEnded(watch);
    const bool unheard = gone && waitNoListener();
    // Both threads end before any check may leave the test.
    killed.arrive();
    done.wait();
    a.join();
    b.join();
    ASSERT_GT(first, 0);
    ASSERT_GE(watch, 0);
    ASSERT_TRUE(gone);
    ASSERT_TRUE(unheard);
    EXPECT_EQ(before[0], API_OK);
    EXPECT_EQ(before[1], kNotImplemented);
    EXPECT_EQ(after[0], kNotImplemented);
    EXPECT_EQ(after[1], kNotImplemented);
    long second = servicePid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
}

// With the starts left to Initialize, a thread whose service was killed
// finds nobody listening at its next call: the call fails at once and
// starts nothing, and so does the next; Initialize starts the service, and
// the thread's call then reaches it. Turned back on, a reconnect starts
// the service again.
TEST_F(ServiceStart, AReconnectLeftWithoutStartsFailsAtOnceAndInitializeStarts)
{
    struct Restore {
        ~Restore() { ClientStub::setReconnectStarts(true); }
    } restore;
    long first = 0;
    onNewThread([&] {
        ASSERT_EQ(ClientStub::current().Initialize(), API_OK);
        first = servicePid();
        ASSERT_GT(first, 0);
        ClientStub::setReconnectStarts(false);
        g_serviceStarts = 0;
        ASSERT_TRUE(killService(first));
        for (int call = 0; call < 2; ++call) {
            const auto before = std::chrono::steady_clock::now();
            EXPECT_EQ(ClientStub::current().CardApplicationEndSession(1), API_COMMUNICATION_FAILURE);
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
        }
        EXPECT_EQ(g_serviceStarts.load(), 0);
        EXPECT_EQ(servicePid(), 0);
        EXPECT_EQ(ClientStub::current().Initialize(), API_OK);
        EXPECT_EQ(g_serviceStarts.load(), 1);
        EXPECT_EQ(ClientStub::current().CardApplicationEndSession(1), kNotImplemented);
    });
    const long second = servicePid();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);

    ClientStub::setReconnectStarts(true);
    onNewThread([&] {
        EXPECT_EQ(ClientStub::current().CardApplicationEndSession(1), kNotImplemented);
        ASSERT_TRUE(killService(second));
        g_serviceStarts = 0;
        EXPECT_EQ(ClientStub::current().CardApplicationEndSession(1), kNotImplemented);
        EXPECT_EQ(g_serviceStarts.load(), 1);
    });
}

// Two users of the library in one process each leave the starts to
// Initialize for a while: the first one's "on again" does not turn them on
// while the second still wants them off, and a "true" without its "false"
// changes nothing.
TEST_F(ServiceStart, ReconnectStartsOfTwoCallersNest)
{
    int held = 0;
    struct Restore {
        int &held;
        ~Restore()
        {
            for (; held > 0; --held)
                ClientStub::setReconnectStarts(true);
        }
    } restore{held};
    auto off = [&] {
        ClientStub::setReconnectStarts(false);
        ++held;
    };
    auto on = [&] {
        ClientStub::setReconnectStarts(true);
        if (held > 0)
            --held;
    };
    // Kills the service and tells whether the thread's next call started one.
    auto nextCallStarts = [&](iso24727ReturnCode expected) {
        const long pid = servicePid();
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(killService(pid));
        g_serviceStarts = 0;
        EXPECT_EQ(ClientStub::current().CardApplicationEndSession(1), expected);
        return g_serviceStarts.load() == 1;
    };
    onNewThread([&] {
        ASSERT_EQ(ClientStub::current().Initialize(), API_OK);
        off(); // the first caller
        off(); // the second
        on();  // the first is done
        EXPECT_FALSE(nextCallStarts(API_COMMUNICATION_FAILURE));
        EXPECT_EQ(ClientStub::current().Initialize(), API_OK);
        on(); // the second is done
        EXPECT_TRUE(nextCallStarts(kNotImplemented));
        ClientStub::setReconnectStarts(true); // a stray one
        off();
        EXPECT_FALSE(nextCallStarts(API_COMMUNICATION_FAILURE));
        on();
    });
}

// A service that has stopped listening and still holds its instance lock,
// as one ending after SIGTERM does while its clean-up runs (played by the
// test): the service the call starts takes over once the lock is free, and
// the call is served by it, after one start.
TEST_F(ServiceStart, AServiceEndingWithItsLockHeldIsReplacedOnceTheLockIsFree)
{
    const std::string lockPath = runtime.path() + "/iso24727" + std::to_string(geteuid()) + "Mutex";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    g_serviceStarts = 0;
    std::atomic<bool> returned{false};
    std::thread ending([&] {
        // Loading the program takes a while under sanitizers: the lock goes
        // 400 ms after the started service has opened its file (or once the
        // call has returned).
        while (!returned.load() && !serviceHasOpen(lockPath))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        close(lock);
    });
    iso24727ReturnCode code = API_OK;
    long spent = 0;
    onNewThread([&] {
        const auto began = std::chrono::steady_clock::now();
        code = ClientStub::current().Initialize();
        spent = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
        returned = true;
    });
    ending.join();
    std::cout << "[ figure ] Initialize beside an ending service answered after " << spent << " ms\n";
    EXPECT_EQ(code, API_OK) << env.logMessages();
    EXPECT_EQ(g_serviceStarts.load(), 1);
    EXPECT_GT(servicePid(), 0);
}

// A service that stops takes no more connections, but one made just before
// waits unaccepted in its queue until its listener goes at the end of its
// clean-up (played by the test): the key agreement then ends without a
// byte, nothing of a call has been sent, and the call that may start the
// service starts the replacement and is served by it.
TEST_F(ServiceStart, AConnectionTheStoppingServiceNeverTookLeadsToTheReplacement)
{
    auto stopping = std::make_unique<qv::streamlib::detail::pipe_listener>(socketPath());
    g_serviceStarts = 0;
    iso24727ReturnCode code = API_OK;
    std::thread caller([&] { code = ClientStub::current().Initialize(); });
    // Once the connection waits in the queue.
    pollfd queued{stopping->handle(), POLLIN, 0};
    const bool waited = poll(&queued, 1, 10000) == 1;
    stopping.reset();
    caller.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(code, API_OK) << env.logMessages();
    EXPECT_EQ(g_serviceStarts.load(), 1);
    EXPECT_GT(servicePid(), 0);
}

// A first Initialize whose service comes late, as one that waits for an
// ending instance's lock or whose connection a stopping service held
// unanswered, and whose reader layer then takes a while to come up (played
// by the fake provider): the answer gets the whole wait, counted from the
// connection, not what the start left of it.
TEST_F(ServiceStart, AFirstInitializeWaitsForTheAnswerOfALateServiceFromItsConnection)
{
    setenv("FAKE_PROVIDER_FIRST_ACTIVATION_MS", "2500", 1);
    struct Unset {
        ~Unset() { unsetenv("FAKE_PROVIDER_FIRST_ACTIVATION_MS"); }
    } unset;
    const std::string lockPath = runtime.path() + "/iso24727" + std::to_string(geteuid()) + "Mutex";
    for (const bool byLock : {true, false}) {
        SCOPED_TRACE(byLock ? "an ending instance's lock" : "a stopping service's queue");
        const auto lateness = std::chrono::milliseconds(3000);
        std::atomic<bool> returned{false};
        std::thread late;
        if (byLock) {
            const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(lock, 0);
            ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
            late = std::thread([&, lock] {
                while (!returned.load() && !serviceHasOpen(lockPath))
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                std::this_thread::sleep_for(lateness);
                close(lock);
            });
        } else {
            auto stopping = std::make_shared<qv::streamlib::detail::pipe_listener>(socketPath());
            late = std::thread([&, stopping]() mutable {
                pollfd queued{stopping->handle(), POLLIN, 0};
                poll(&queued, 1, 10000);
                std::this_thread::sleep_for(lateness);
                stopping.reset();
            });
        }
        g_serviceStarts = 0;
        iso24727ReturnCode code = API_OK;
        long spent = 0;
        onNewThread([&] {
            const auto began = std::chrono::steady_clock::now();
            code = ClientStub::current().Initialize();
            spent = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                    .count());
            returned = true;
        });
        late.join();
        std::cout << "[ figure ] Initialize of a late, slow service answered after " << spent << " ms\n";
        EXPECT_EQ(code, API_OK) << env.logMessages();
        EXPECT_EQ(g_serviceStarts.load(), 1);
        stopService();
    }
}

// SIGTERM while a thread waits for a notification, as the PKCS#11 module's
// event thread does: the stop ends the wait, and the thread's next call
// starts the replacement, which serves it once the stopped service has let
// go of its lock.
TEST_F(ServiceStart, AServiceStoppedWhileAThreadWaitsIsReplacedByItsNextCall)
{
    streamtest::Latch waiting(1);
    iso24727ReturnCode codes[3] = {API_OK, API_OK, API_OK};
    long spent = 0;
    std::thread caller([&] {
        ClientStub &stub = ClientStub::current();
        codes[0] = stub.Initialize();
        unsigned long handle = 0;
        codes[1] = codes[0] == API_OK ? stub.CardApplicationNotifyRegister("", handle) : codes[0];
        waiting.arrive();
        if (codes[1] != API_OK)
            return;
        // The reader's events first, then a wait that only the stop ends.
        std::string path;
        NotifyEvent event{};
        iso24727ReturnCode waited = API_OK;
        while (waited == API_OK || waited == API_MORE_EVENTS)
            waited = stub.CardApplicationNotify(handle, 600000, path, event);
        const auto began = std::chrono::steady_clock::now();
        codes[2] = stub.CardApplicationEndSession(1);
        spent = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    });
    waiting.wait();
    const long first = servicePid();
    if (first > 0 && codes[1] == API_OK) {
        // Once the wait has begun: the thread's connection is idle in it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(static_cast<pid_t>(first), SIGTERM);
    }
    caller.join();
    std::cout << "[ figure ] the call after SIGTERM answered after " << spent << " ms\n";
    ASSERT_GT(first, 0);
    EXPECT_EQ(codes[0], API_OK);
    EXPECT_EQ(codes[1], API_OK);
    EXPECT_EQ(codes[2], kNotImplemented);
    const long second = servicePid();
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

// A service stopped after it listens takes connections into its queue but
// never answers the key agreement: a thread's first call ends within the
// wait with 4, and so does its next one, which tries again; once the
// service runs again, the next call is served. The service is started
// under the usual wait, and the calling thread's wait leaves a service just
// resumed under a sanitizer on a busy machine time to answer.
TEST_F(ServiceStart, AStoppedServiceCostsEachCallNoMoreThanTheWait)
{
    onNewThread([] { ASSERT_EQ(ClientStub::current().Initialize(), API_OK); });
    const long waitMs = 2500;
    ExtraConfig config("ISO24727C\n{\n  WaitTimeForServer " + std::to_string(waitMs) + "\n}\n");
    const long pid = servicePid();
    ASSERT_GT(pid, 0);
    // Every thread of the service has stopped before the first call.
    if (!qvtest::stopProcess(pid)) {
        kill(static_cast<pid_t>(pid), SIGCONT);
        FAIL() << "cardhub " << pid << " did not stop";
    }

    iso24727ReturnCode codes[3] = {API_OK, API_OK, API_OK};
    long spent[2] = {0, 0};
    std::promise<void> stalled;
    std::future<void> stalledDone = stalled.get_future();
    streamtest::Latch resumed(1);
    std::thread caller([&] {
        for (int i = 0; i < 2; ++i) {
            const auto began = std::chrono::steady_clock::now();
            codes[i] = ClientStub::current().CardApplicationEndSession(1);
            spent[i] = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                    .count());
        }
        stalled.set_value();
        resumed.wait();
        codes[2] = ClientStub::current().CardApplicationEndSession(1);
    });
    // A client without a bound would wait for ever: the service runs on
    // after a while, so that the test fails instead of hanging.
    const bool bounded = stalledDone.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    kill(static_cast<pid_t>(pid), SIGCONT);
    if (!bounded)
        stalledDone.wait();
    resumed.arrive();
    caller.join();
    EXPECT_TRUE(bounded);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(codes[i], API_COMMUNICATION_FAILURE) << i;
        EXPECT_GE(spent[i], waitMs * 8 / 10) << i;
        EXPECT_LT(spent[i], waitMs + 1500) << i;
    }
    EXPECT_EQ(codes[2], kNotImplemented);
}

// A service that has keyed the thread's connection and then does not answer
// Initialize (as while its reader layer waits for the PC/SC service): the
// call ends with 4 within the wait, and once the service runs again the
// thread's next Initialize is served.
TEST_F(ServiceStart, InitializeWaitsForTheAnswerNoLongerThanTheWait)
{
    // Started under the usual wait: only the stopped service's answer is
    // waited for under the short one.
    onNewThread([] { ASSERT_EQ(ClientStub::current().Initialize(), API_OK); });
    const long waitMs = 1500;
    ExtraConfig config("ISO24727C\n{\n  WaitTimeForServer " + std::to_string(waitMs) + "\n}\n");
    iso24727ReturnCode codes[2] = {API_OK, API_OK};
    long spent = 0;
    std::promise<long> connected;
    std::shared_future<long> service = connected.get_future().share();
    std::promise<void> answered;
    std::future<void> answeredDone = answered.get_future();
    streamtest::Latch resumed(1);
    streamtest::Latch stoppedAll(1);
    std::thread caller([&] {
        ClientStub &stub = ClientStub::current();
        EXPECT_EQ(stub.Initialize(), API_ALREADY_INITIALIZED);
        connected.set_value(servicePid());
        // The keyed connection stays; the service is stopped meanwhile.
        stoppedAll.wait();
        const auto began = std::chrono::steady_clock::now();
        codes[0] = stub.Initialize();
        spent = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
        answered.set_value();
        resumed.wait();
        codes[1] = stub.Initialize();
    });
    const long pid = service.get();
    // Every thread of the service has stopped before the call begins.
    EXPECT_TRUE(pid > 0 && qvtest::stopProcess(pid));
    stoppedAll.arrive();
    // Without a bound the call would wait for ever: the service runs on
    // after a while, so that the test fails instead of hanging.
    const bool bounded = answeredDone.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (pid > 0)
        kill(static_cast<pid_t>(pid), SIGCONT);
    if (!bounded)
        answeredDone.wait();
    resumed.arrive();
    caller.join();
    std::cout << "[ figure ] Initialize ended after " << spent << " ms\n";
    EXPECT_TRUE(bounded);
    EXPECT_EQ(codes[0], API_COMMUNICATION_FAILURE);
    EXPECT_GE(spent, waitMs * 8 / 10);
    EXPECT_LT(spent, waitMs + 1500);
    EXPECT_EQ(codes[1], API_ALREADY_INITIALIZED);
}
