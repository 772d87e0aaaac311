#ifndef ISO24727_SERVICE_TESTS_HOSTTESTSUPPORT_H
#define ISO24727_SERVICE_TESTS_HOSTTESTSUPPORT_H

// Runs a service program as a real process and talks to it from client
// processes. The test process is a child subreaper: the serving child that
// the started process leaves behind becomes the test's own child, so the
// test finds its pid (the one child of ours running the program file) and
// reaps it with its exit status.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ProxyTestSupport.h"
#include "StreamTestSupport.h"

namespace hosttest
{

using Clock = std::chrono::steady_clock;
using ClientDevice =
    qv::streamlib::filter::filtered_device<qv::streamlib::basic_pipe<char>, qv::iso24727::DHFilter<0, char>>;
using ClientStream = boost::iostreams::stream<ClientDevice>;

inline void becomeSubreaper()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

inline std::string readText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string linkOf(const std::string &path)
{
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Fields of /proc/<pid>/stat after the command: index 0 is the state.
inline std::vector<std::string> statFields(long pid)
{
    std::string text = readText("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream in(text.substr(close + 2));
    std::string f;
    while (in >> f)
        fields.push_back(f);
    return fields;
}

// What one start of the program gave.
struct Start {
    int status = -1;
    double seconds = 0;
    std::string errors;
};

// Runs program with the given runtime directory (XDG_RUNTIME_DIR) and waits
// for the process started, not for what it leaves behind. keepFd, when set,
// is handed down open without close-on-exec. before runs in the child just
// before exec.
inline Start startProgram(const std::string &program, const std::string &runtime,
                          const std::vector<std::string> &args = {}, int keepFd = -1,
                          const std::function<void()> &before = nullptr)
{
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0)
        return {};
    auto began = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(errors[1], 2);
        if (keepFd >= 0)
            fcntl(keepFd, F_SETFD, 0);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        if (before)
            before();
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(errors[1]);
    Start result;
    waitpid(pid, &result.status, 0);
    result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    result.status = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : 128 + WTERMSIG(result.status);
    // The serving child shares the stream: read only what is there now.
    fcntl(errors[0], F_SETFL, O_NONBLOCK);
    char buffer[1024];
    ssize_t n;
    while ((n = read(errors[0], buffer, sizeof buffer)) > 0)
        result.errors.append(buffer, static_cast<std::size_t>(n));
    close(errors[0]);
    return result;
}

// Our children that run program.
inline std::vector<long> childrenRunning(const std::string &program)
{
    std::vector<long> found;
    DIR *dir = opendir("/proc");
    if (!dir)
        return found;
    const std::string self = std::to_string(getpid());
    while (dirent *e = readdir(dir)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        auto fields = statFields(pid);
        if (fields.size() > 1 && fields[1] == self && fields[0] != "Z" &&
            linkOf("/proc/" + std::to_string(pid) + "/exe") == program)
            found.push_back(pid);
    }
    closedir(dir);
    return found;
}

inline long servingProcess(const std::string &program)
{
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        auto found = childrenRunning(program);
        if (found.size() == 1)
            return found[0];
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

inline int countThreads(long pid, const std::string &name)
{
    int count = 0;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(base.c_str());
    if (!dir)
        return -1;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = readText(base + "/" + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (comm == name)
            ++count;
    }
    closedir(dir);
    return count;
}

// The resident size of process pid in kB, -1 when it cannot be read.
inline long residentKb(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

inline int workers(long pid)
{
    return countThreads(pid, "cardhub-worker");
}

// Polls until check holds or the time is up; returns the last result.
inline bool eventually(const std::function<bool()> &check, int ms = 5000)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!check()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The lines of an error stream that hold what, and the events they stand
// for: a line of a run of like events stands for itself and for the count
// its "(and N more like it ...)" gives.
struct EventLines {
    std::size_t lines = 0;
    std::size_t events = 0;
};
inline EventLines eventLines(const std::string &errors, const std::string &what)
{
    EventLines found;
    std::istringstream in(errors);
    const std::string more = "(and ";
    for (std::string line; std::getline(in, line);) {
        if (line.find(what) == std::string::npos)
            continue;
        ++found.lines;
        ++found.events;
        const std::size_t at = line.rfind(more);
        if (at != std::string::npos)
            found.events += std::strtoul(line.c_str() + at + more.size(), nullptr, 10);
    }
    return found;
}

// The most lines a run of like events writes in seconds: the first at once,
// then one for each interval of 5 s, and one at the end.
inline std::size_t mostRunLines(double seconds)
{
    return 2 + static_cast<std::size_t>(seconds / 5.0);
}

// The exit status of our child pid (128 + signal), or -1 when it has not
// ended within ms.
inline int waitExit(long pid, int ms = 10000)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || Clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline std::unique_ptr<ClientStream> connectClient()
{
    return std::make_unique<ClientStream>(
        ClientDevice(qv::streamlib::basic_pipe<char>(qv::streamlib::pipeName(), std::chrono::milliseconds(5000))));
}

inline void send(ClientStream &client, const std::string &bytes)
{
    client.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    client.flush();
}

// Reads n bytes, or what came before the deadline: a reply shorter than
// expected (or none) would otherwise block the read, and the test with it,
// until ctest ends the program and leaves the service it started running.
// A watchdog then closes the pipe, which ends the blocked read.
inline std::string receive(ClientStream &client, std::size_t n,
                           std::chrono::milliseconds deadline = std::chrono::seconds(30))
{
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!changed.wait_for(hold, deadline, [&] { return done; }))
            client->pipe().close();
    });
    std::string got(n, '\0');
    client.read(&got[0], static_cast<std::streamsize>(n));
    got.resize(static_cast<std::size_t>(client.gcount()));
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    changed.notify_one();
    watchdog.join();
    return got;
}

inline bool endsWithoutReply(ClientStream &client)
{
    return client.get() == std::char_traits<char>::eof();
}

// The reply of a call the service answers as not served.
template <unsigned Id> std::string notServedReply()
{
    return prx::encode(0) + prx::encode(static_cast<int>(API_NOT_IMPLEMENTED)) +
           prx::reply_values<typename prx::call_row<Id>::out_list>::make(Id, false);
}

template <unsigned Id> bool callNotServed(ClientStream &client)
{
    send(client, prx::requestOf<Id>(ClientData{0, Id}, Id));
    std::string expected = notServedReply<Id>();
    return receive(client, expected.size()) == expected;
}

// A client process: body runs in a forked child and reports progress
// through note(); the parent waits for notes and ends or reaps the child.
class ClientProcess
{
public:
    using Note = std::function<void(char)>;
    explicit ClientProcess(const std::function<int(const Note &)> &body)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            int code = 99;
            try {
                code = body([&](char c) {
                    if (write(p[1], &c, 1) != 1) {
                    }
                });
            } catch (...) {
                code = 98;
            }
            _exit(code);
        }
        close(p[1]);
        notes_ = p[0];
    }
    ClientProcess(const ClientProcess &) = delete;
    ClientProcess &operator=(const ClientProcess &) = delete;
    ~ClientProcess()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (notes_ >= 0)
            close(notes_);
    }
    // The next note, or 0 when the child ended or ms passed.
    char next(int ms = 10000)
    {
        pollfd p{notes_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return 0;
        char c = 0;
        return read(notes_, &c, 1) == 1 ? c : 0;
    }
    int wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void killNow()
    {
        kill(pid_, SIGKILL);
        wait();
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int notes_ = -1;
    bool reaped_ = false;
};

// A client that connects, makes one call and then waits for the end of
// the connection (exit 0) or for the test to end it.
inline int connectedUntilEnd(const ClientProcess::Note &note)
{
    auto client = connectClient();
    if (!callNotServed<14>(*client))
        return 1;
    note('c');
    return endsWithoutReply(*client) ? 0 : 2;
}

// A service instance under test, in a runtime directory of its own.
class Service
{
public:
    explicit Service(std::string program) : program_(std::move(program)) { becomeSubreaper(); }
    ~Service()
    {
        if (pid_ > 0) {
            kill(static_cast<pid_t>(pid_), SIGKILL);
            waitExit(pid_);
        }
    }
    Start start(const std::vector<std::string> &args = {}, int keepFd = -1,
                const std::function<void()> &before = nullptr)
    {
        Start s = startProgram(program_, runtime.path(), args, keepFd, before);
        if (s.status == 0)
            pid_ = servingProcess(program_);
        return s;
    }
    // Sends signal and returns the exit status of the serving process; -1
    // when none came up (pid 0 would signal our own process group).
    int stop(int signal = SIGTERM, int ms = 10000)
    {
        if (pid_ <= 0)
            return -1;
        kill(static_cast<pid_t>(pid_), signal);
        int status = waitExit(pid_, ms);
        if (status >= 0)
            pid_ = 0;
        return status;
    }
    void forget() { pid_ = 0; }
    long pid() const { return pid_; }
    std::string socketPath() const { return runtime.path() + "/" + qv::streamlib::pipeName(); }
    std::string lockPath() const { return runtime.path() + "/iso24727" + std::to_string(geteuid()) + "Mutex"; }
    const std::string &program() const { return program_; }

    streamtest::RuntimeDir runtime;

private:
    std::string program_;
    long pid_ = 0;
};

} // namespace hosttest

#endif
