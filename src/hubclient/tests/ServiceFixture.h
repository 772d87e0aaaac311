#ifndef HUBCLIENT_TESTS_SERVICEFIXTURE_H
#define HUBCLIENT_TESTS_SERVICEFIXTURE_H

// The real cardhub beside the library, started by the test's calls in a
// runtime directory of its own and stopped at the end of each test.
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "StreamTestSupport.h"
#include "hubclient/ClientStub.h"
#include "qvtest/Process.h"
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
// service finds it registered (1). A test may add sections of its own.
void writeConfig(const std::string &more = "")
{
    std::ofstream(qvtest::environment().userConfigDir() + "/Quorvane.conf", std::ios::trunc)
        << "IFD\n{\n  Provider\n  {\n    fake_reader_provider \"\"\n  }\n  ProviderMonitoringInterval 0\n}\n"
        << more;
}
const bool g_config = [] {
    writeConfig();
    return true;
}();

// A test's own sections, for its duration.
class ExtraConfig
{
public:
    explicit ExtraConfig(const std::string &more) { writeConfig(more); }
    ~ExtraConfig() { writeConfig(); }
};

template <class F> void onNewThread(F f)
{
    std::thread t(f);
    t.join();
}

// A killed service that nobody has reaped yet counts as gone.
using qvtest::processAlive;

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
        return serviceWith([](long) { return true; });
    }

    // Whether a cardhub of this test's runtime directory, running or still
    // starting, has the file at path open.
    bool serviceHasOpen(const std::string &path) const
    {
        return serviceWith([&](long pid) {
                   const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
                   DIR *dir = opendir(fds.c_str());
                   bool open = false;
                   while (dirent *e = dir ? readdir(dir) : nullptr) {
                       char target[4096];
                       ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
                       open = open || (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path);
                   }
                   if (dir)
                       closedir(dir);
                   return open;
               }) != 0;
    }

    // The last cardhub of this test's runtime directory that `matches`.
    template <class Match> long serviceWith(Match matches) const
    {
        const std::string mark = "XDG_RUNTIME_DIR=" + runtime.path();
        DIR *dir = opendir("/proc");
        long found = 0;
        while (dirent *e = dir ? readdir(dir) : nullptr) {
            char *end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (*end != '\0' || pid <= 0 || !processAlive(pid))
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
                if (entry == mark && matches(pid))
                    found = pid;
        }
        if (dir)
            closedir(dir);
        return found;
    }

    static bool waitGone(long pid)
    {
        for (int i = 0; i < 500 && processAlive(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !processAlive(pid);
    }

    // A watch on process pid, opened before it is signalled (its pid may be
    // used again once it is gone); -1 when none can be had.
    static int watchProcess(long pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)); }

    // Until every thread of the watched process has ended, and closes the
    // watch. The leader shows as ended (a zombie) while the other threads of
    // a killed process still end, and its descriptors close one by one only
    // as the last of them does: the listening socket may be closed while the
    // clients' connections are not yet, and a call then goes out on a
    // connection that ends unanswered. A killed process under a sanitizer on
    // a busy machine may take seconds to give its memory back before that.
    static bool waitEnded(int watch)
    {
        if (watch < 0)
            return false;
        pollfd ended{watch, POLLIN, 0};
        const bool done = poll(&ended, 1, 30000) == 1;
        close(watch);
        return done;
    }

    // Until nobody takes connections on the socket.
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

    // Kills the service and waits until all of it has ended and nobody
    // listens: its connections end only with its last thread.
    bool killService(long pid) const
    {
        const int watch = watchProcess(pid);
        if (watch < 0)
            return false;
        kill(static_cast<pid_t>(pid), SIGKILL);
        return waitGone(pid) && waitEnded(watch) && waitNoListener();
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

#endif
