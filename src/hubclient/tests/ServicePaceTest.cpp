// The starts of a service that fails, through a copy of the client library
// whose "cardhub" is a stand-in (StandInService.cpp): one that dies at a
// client's first message, one that refuses every client, and one that
// serves. One call starts the service at most twice; the user's processes
// together start it at one pace (a first pause of 250 ms after a start,
// doubling up to 2 s, anew after a quiet 2 s), however many find no service
// at once; a refusal costs each client a few connections, not one every
// 50 ms. Every call ends within its wait, the time the starts take left out
// of it. A process that keeps the start turn and does not move on keeps no
// client from the service.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HubTestService.h"
#include "StreamTestSupport.h"
#include "hubclient/ClientStub.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"
#include "qvtest/SpawnHook.h"

using qv::iso24727::client::ClientStub;

namespace
{
std::atomic<int> g_serviceStarts{0};
} // namespace

// Every start of cardhub in this process goes through posix_spawn: the
// program exports its own, which counts them, notes their times as the
// client processes do, and hands on.
extern "C" __attribute__((visibility("default"))) int posix_spawn(pid_t *pid, const char *path,
                                                                  const posix_spawn_file_actions_t *actions,
                                                                  const posix_spawnattr_t *attributes,
                                                                  char *const argv[], char *const envp[])
{
    if (qvtest::spawnsCardhub(path)) {
        ++g_serviceStarts;
        timespec now{};
        clock_gettime(CLOCK_BOOTTIME, &now);
        std::ofstream(std::getenv("QV_SPAWN_LOG"), std::ios::app)
            << static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 << " " << getpid() << "\n";
    }
    return qvtest::nextSpawn(pid, path, actions, attributes, argv, envp);
}

namespace
{

const qvtest::Environment &env = qvtest::environment();
using Clock = std::chrono::steady_clock;

const long kWaitMs = 3000;
// What a loaded two-processor machine under a sanitizer may add to a wait.
const long kSlackMs = 2500;
// The time starts take is not counted against the wait, up to this much a
// call.
const long kLongestStartsMs = 10000;
// The pace the user's processes keep together.
const long kFirstPauseMs = 250;
const long kLongestPauseMs = 2000;
const long kQuietMs = 2000;

template <class F> void onNewThread(F f)
{
    std::thread t(f);
    t.join();
}

std::vector<std::string> lines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            all.push_back(line);
    return all;
}

class ServicePace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        configureWait(kWaitMs);
        setenv("QV_STANDIN_PIDS", pids().c_str(), 1);
        setenv("QV_STANDIN_REFUSED", refused().c_str(), 1);
        setenv("QV_SPAWN_LOG", spawns().c_str(), 1);
        setenv("QV_STANDIN_LISTENING", listening().c_str(), 1);
        setenv("QV_STANDIN_ERRORS", errors().c_str(), 1);
        setenv("QV_STANDIN_LIFE_MS", "30000", 1);
        env.clearLog();
    }
    void TearDown() override
    {
        for (const std::string &line : lines(errors()))
            std::cout << line << "\n";
        // Nothing a test started outlives it.
        for (const std::string &pid : lines(pids()))
            kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        unsetenv("QV_STANDIN_MODE");
        std::remove((env.userConfigDir() + "/Quorvane.conf").c_str());
    }

    void configureWait(long ms)
    {
        waitMs_ = ms;
        std::ofstream(env.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "ISO24727C\n{\n WaitTimeForServer " << ms << "\n}\n";
    }

    std::string pids() const { return files.path() + "/pids"; }
    std::string refused() const { return files.path() + "/refused"; }
    std::string spawns() const { return files.path() + "/spawns"; }
    std::string listening() const { return files.path() + "/listening"; }
    std::string errors() const { return files.path() + "/errors"; }
    std::string results() const { return files.path() + "/results"; }

    struct Result {
        int code = -1;
        long spent = 0; // ms of Initialize, without its time waiting for a processor
    };

    // Starts n client processes, lets them call Initialize at once and
    // waits for them; their results by pid.
    std::map<long, Result> clientsAtOnce(int n)
    {
        int ready[2];
        int go[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < n; ++i) {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
            posix_spawn_file_actions_adddup2(&actions, go[0], 4);
            const std::string result = results();
            char *argv[] = {const_cast<char *>(PACE_CLIENT), const_cast<char *>("3"), const_cast<char *>("4"),
                            const_cast<char *>(result.c_str()), nullptr};
            pid_t child = 0;
            // Through the C library's own: this program's counts only its
            // own process's starts.
            EXPECT_EQ(qvtest::nextSpawn(&child, PACE_CLIENT, &actions, nullptr, argv, environ), 0);
            posix_spawn_file_actions_destroy(&actions);
            if (child > 0)
                children.push_back(child);
        }
        close(ready[1]);
        close(go[0]);
        // Every client has loaded the library and waits.
        int readyCount = 0;
        for (char byte = 0; readyCount < n && read(ready[0], &byte, 1) == 1;)
            ++readyCount;
        EXPECT_EQ(readyCount, n);
        close(ready[0]);
        close(go[1]);
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client " << child << ": " << status;
        }
        std::map<long, Result> byPid;
        for (const std::string &line : lines(results())) {
            std::istringstream in(line);
            long pid = 0;
            Result r;
            in >> pid >> r.code >> r.spent;
            byPid[pid] = r;
        }
        EXPECT_EQ(byPid.size(), static_cast<std::size_t>(n));
        return byPid;
    }

    // The clients' starts: their times (boot clock, ms) in order, and how
    // many each client made.
    struct Starts {
        std::vector<long long> at;
        std::map<long, int> byClient;
    };
    Starts starts() const
    {
        Starts s;
        for (const std::string &line : lines(spawns())) {
            std::istringstream in(line);
            long long at = 0;
            long pid = 0;
            in >> at >> pid;
            s.at.push_back(at);
            ++s.byClient[pid];
        }
        std::sort(s.at.begin(), s.at.end());
        return s;
    }

    // The longest a call may take: its wait, the time of all starts (from
    // the spawn to the stand-in's listening, each in the order made), and a
    // loaded machine's slack.
    long bound(const std::vector<long long> &spawned) const
    {
        std::vector<long long> listened;
        for (const std::string &line : lines(listening()))
            listened.push_back(std::stoll(line));
        std::sort(listened.begin(), listened.end());
        long startsMs = 0;
        for (std::size_t i = 0; i < spawned.size() && i < listened.size(); ++i)
            startsMs += static_cast<long>(listened[i] - spawned[i]);
        std::cout << "[ figure ] " << spawned.size() << " starts took " << startsMs << " ms\n";
        return waitMs_ + std::min(startsMs, kLongestStartsMs) + kSlackMs;
    }

    // Each start came no sooner after the one before than the pace allows:
    // 250 ms, then twice the pause before, up to 2 s; a start that came the
    // pause and 2 s more after the one before begins the pauses anew.
    static void expectPace(const std::vector<long long> &at)
    {
        long pause = kFirstPauseMs;
        std::size_t early = 0;
        std::ostringstream first;
        for (std::size_t i = 1; i < at.size(); ++i) {
            const long gap = static_cast<long>(at[i] - at[i - 1]);
            if (gap < pause && early++ == 0)
                first << "start " << i + 1 << " came " << gap << " ms after the one before, not " << pause;
            pause = gap >= pause + kQuietMs ? kFirstPauseMs : std::min(pause * 2, kLongestPauseMs);
        }
        EXPECT_EQ(early, 0u) << "starts before their pause, the first: " << first.str();
    }

    streamtest::RuntimeDir runtime;
    qvtest::TempDir files;
    long waitMs_ = kWaitMs;
};

struct OneCall {
    const char *name;
    bool afterLoss;
    const char *mode;
    int mostStarts;
};

class ServicePaceOneCall : public ServicePace, public ::testing::WithParamInterface<OneCall>
{
};

std::ostream &operator<<(std::ostream &out, const OneCall &c)
{
    return out << c.name;
}

} // namespace

// A service that dies at the client's first message, and one that refuses
// every client, started by one call: by a thread's Initialize, and by its
// next call once the service it talked to has gone. The call starts the one
// that dies once, and once more when that one has died too; the one that
// refuses once, and asks it again with growing pauses. Either way the call
// fails within its wait.
TEST_P(ServicePaceOneCall, StartsAFailingServiceAtMostTwiceAndFailsWithinItsWait)
{
    setenv("QV_STANDIN_MODE", GetParam().mode, 1);
    iso24727ReturnCode code = API_OK;
    long spent = 0;
    onNewThread([&] {
        if (GetParam().afterLoss) {
            hubtest::Service lost;
            hubtest::behaviour().codeOverride = API_OK;
            ASSERT_EQ(ClientStub::current().Initialize(), API_OK);
            hubtest::behaviour().codeOverride = hubtest::Behaviour::kNoOverride;
        }
        g_serviceStarts = 0;
        const auto began = Clock::now();
        code = GetParam().afterLoss ? ClientStub::current().Terminate() : ClientStub::current().Initialize();
        spent = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
    });
    std::cout << "[ figure ] one call started the service " << g_serviceStarts.load() << " times, had "
              << lines(refused()).size() << " connections refused, and answered " << code << " after " << spent
              << " ms\n";
    EXPECT_EQ(code, API_COMMUNICATION_FAILURE);
    EXPECT_GE(g_serviceStarts.load(), 1);
    EXPECT_LE(g_serviceStarts.load(), GetParam().mostStarts);
    EXPECT_LT(spent, bound(starts().at));
    // Every 50 ms would be some 60 connections in the wait.
    EXPECT_LE(lines(refused()).size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Calls, ServicePaceOneCall,
                         ::testing::Values(OneCall{"InitializeBesideOneThatDies", false, "crash", 2},
                                           OneCall{"AfterLossBesideOneThatDies", true, "crash", 2},
                                           OneCall{"InitializeBesideOneThatRefuses", false, "refuse", 1},
                                           OneCall{"AfterLossBesideOneThatRefuses", true, "refuse", 1}),
                         [](const ::testing::TestParamInfo<OneCall> &p) { return p.param.name; });

// Twenty processes that find no service at once start a healthy one once,
// and are all served by it within their wait.
TEST_F(ServicePace, TwentyClientsThatFindNoServiceStartItOnce)
{
    // Twenty key agreements at once with a stand-in under ThreadSanitizer on
    // a loaded machine took up to 3.5 s.
    configureWait(10000);
    setenv("QV_STANDIN_MODE", "serve", 1);
    const std::map<long, Result> results = clientsAtOnce(20);
    const Starts s = starts();
    const long limit = bound(s.at);
    std::cout << "[ figure ] 20 clients at once started a healthy service " << s.at.size() << " times\n";
    EXPECT_EQ(s.at.size(), 1u);
    for (const auto &r : results) {
        EXPECT_EQ(r.second.code, API_OK) << "client " << r.first << " after " << r.second.spent << " ms";
        EXPECT_LT(r.second.spent, limit) << "client " << r.first;
    }
}

// Twenty processes at once beside a service that dies at a client's first
// message: the starts keep the pace, whichever process makes them, no
// client makes more than two, and each client fails within its wait.
TEST_F(ServicePace, TwentyClientsBesideAServiceThatDiesAtOnceKeepThePace)
{
    setenv("QV_STANDIN_MODE", "crash", 1);
    const std::map<long, Result> results = clientsAtOnce(20);
    const Starts s = starts();
    const long limit = bound(s.at);
    long longest = 0;
    for (const auto &r : results)
        longest = std::max(longest, r.second.spent);
    std::cout << "[ figure ] 20 clients at once started a dying service " << s.at.size()
              << " times; the last answered after " << longest << " ms\n";
    ASSERT_GE(s.at.size(), 1u);
    expectPace(s.at);
    for (const auto &c : s.byClient)
        EXPECT_LE(c.second, 2) << "client " << c.first;
    for (const auto &r : results) {
        EXPECT_EQ(r.second.code, API_COMMUNICATION_FAILURE)
            << "client " << r.first << " after " << r.second.spent << " ms";
        EXPECT_LT(r.second.spent, limit) << "client " << r.first;
    }
}

// Twenty processes at once beside a service that refuses every client: it
// is started once, and each client makes its connection again with growing
// pauses (some 60 connections each at one every 50 ms), and fails within
// its wait.
TEST_F(ServicePace, TwentyClientsBesideAServiceThatRefusesEveryClientStartItOnce)
{
    setenv("QV_STANDIN_MODE", "refuse", 1);
    const std::map<long, Result> results = clientsAtOnce(20);
    const Starts s = starts();
    const long limit = bound(s.at);
    std::map<long, int> refusals;
    for (const std::string &pid : lines(refused()))
        ++refusals[std::stol(pid)];
    int most = 0;
    for (const auto &r : refusals)
        most = std::max(most, r.second);
    std::cout << "[ figure ] 20 clients at once started a refusing service " << s.at.size() << " times; at most "
              << most << " connections of one client were refused\n";
    // A second start is right only for a stand-in that has gone (its error
    // stream is shown at the end of the test).
    for (const std::string &pid : lines(pids()))
        EXPECT_EQ(kill(static_cast<pid_t>(std::stol(pid)), 0), 0) << "the stand-in " << pid << " has ended";
    EXPECT_EQ(s.at.size(), 1u);
    EXPECT_LE(most, 12);
    for (const auto &r : results) {
        EXPECT_EQ(r.second.code, API_COMMUNICATION_FAILURE)
            << "client " << r.first << " after " << r.second.spent << " ms";
        EXPECT_LT(r.second.spent, limit) << "client " << r.first;
        EXPECT_GE(refusals[r.first], 1) << "client " << r.first;
    }
}

namespace
{

struct Holder {
    const char *name;
    const char *mode;
};

std::ostream &operator<<(std::ostream &out, const Holder &h)
{
    return out << h.name;
}

class ServicePaceBesideAHolder : public ServicePace, public ::testing::WithParamInterface<Holder>
{
};

char processState(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

} // namespace

// A process that has the user's start turn and does not move on: one stopped
// while it has it (Ctrl-Z, a debugger), and a child forked without exec by
// another thread while its parent had it, which lives on after its parent.
// A new client that finds no service starts it once and is served within
// its wait.
TEST_P(ServicePaceBesideAHolder, ANewClientIsServedWithinItsWait)
{
    setenv("QV_STANDIN_MODE", "serve", 1);
    int told[2];
    ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, told[1], 3);
    const std::string paceFile = qv::streamlib::detail::pipePath(qv::streamlib::pipeName()) + ".starts";
    char *argv[] = {const_cast<char *>(PACE_HOLDER), const_cast<char *>(paceFile.c_str()),
                    const_cast<char *>(GetParam().mode), const_cast<char *>("3"), nullptr};
    pid_t holder = 0;
    ASSERT_EQ(qvtest::nextSpawn(&holder, PACE_HOLDER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(told[1]);
    std::string line;
    for (char c = 0; read(told[0], &c, 1) == 1 && c != '\n';)
        line += c;
    close(told[0]);
    ASSERT_FALSE(line.empty()) << "the holder had no turn";
    const long keeper = std::stol(line);
    // Ended by the fixture at the end, whatever happens.
    std::ofstream(pids(), std::ios::app) << keeper << "\n";
    if (keeper == holder) {
        kill(holder, SIGSTOP);
        for (int i = 0; i < 500 && processState(holder) != 'T'; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(processState(holder), 'T');
    } else {
        int status = 0;
        ASSERT_EQ(waitpid(holder, &status, 0), holder);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(kill(static_cast<pid_t>(keeper), 0), 0) << "the forked child has ended";
    }
    const std::map<long, Result> results = clientsAtOnce(1);
    const Starts s = starts();
    const long limit = bound(s.at);
    for (const auto &r : results) {
        std::cout << "[ figure ] beside " << GetParam().name << " the client answered " << r.second.code << " after "
                  << r.second.spent << " ms\n";
        EXPECT_EQ(r.second.code, API_OK);
        EXPECT_LT(r.second.spent, limit);
    }
    EXPECT_EQ(s.at.size(), 1u);
    if (keeper == holder) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, ServicePaceBesideAHolder,
                         ::testing::Values(Holder{"AStoppedHolder", "stay"}, Holder{"AForkedChildOfAHolder", "fork"}),
                         [](const ::testing::TestParamInfo<Holder> &p) { return p.param.name; });
