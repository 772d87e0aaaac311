// A stand-in for cardhub, copied beside a copy of the client library as
// "cardhub", so that the library starts it. Like cardhub it listens on the
// user's socket before it detaches, and leaves at once, without a word, when
// another one listens. What it does then comes from QV_STANDIN_MODE:
//   crash   takes one connection, reads the first bytes of the client's key
//           message and ends (a service that dies at a client's first
//           message);
//   refuse  closes every connection as soon as it has taken it (one that
//           cannot watch the client's process, or has no descriptors left);
//   serve   serves every call, answering 0.
// Each process adds its pid to the file QV_STANDIN_PIDS names and the time
// it listens from (boot clock, ms) to QV_STANDIN_LISTENING, the peer pid of
// each refused connection to QV_STANDIN_REFUSED, and ends after
// QV_STANDIN_LIFE_MS (default 30000) at the latest. Its error stream goes to
// QV_STANDIN_ERRORS.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "HubTestService.h"
#include "qv/platform/LocalSocket.h"
#include "qv/platform/ServiceProcess.h"

namespace
{

void append(const char *variable, const std::string &line)
{
    const char *path = std::getenv(variable);
    if (!path || !*path)
        return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
    }
    ::close(fd);
}

std::string socketPath()
{
    return qv::streamlib::detail::pipePath(qv::streamlib::pipeName());
}

} // namespace

int main()
{
    // Started with its standard streams on the null device: what goes wrong
    // in it (a sanitizer's report too) goes to the test's file instead.
    if (const char *errors = std::getenv("QV_STANDIN_ERRORS")) {
        const int fd = ::open(errors, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            ::close(fd);
        }
    }
    const char *modeText = std::getenv("QV_STANDIN_MODE");
    const std::string mode = modeText ? modeText : "serve";
    const char *lifeText = std::getenv("QV_STANDIN_LIFE_MS");
    const unsigned life = lifeText ? static_cast<unsigned>(std::strtoul(lifeText, nullptr, 10)) : 30000u;

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return 255;
    long child = 0;
    if (qv::platform::detachChild(child) != 0)
        return 255;
    if (child != 0) {
        // Returns once the child listens, or has given up.
        ::close(ready[1]);
        char byte = 0;
        while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    ::close(ready[0]);
    // Nothing of it outlives its test.
    alarm((life + 999) / 1000);
    signal(SIGPIPE, SIG_IGN);
    const auto listening = [&] {
        append("QV_STANDIN_PIDS", std::to_string(getpid()));
        timespec now{};
        clock_gettime(CLOCK_BOOTTIME, &now);
        append("QV_STANDIN_LISTENING",
               std::to_string(static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000));
        const char byte = 1;
        if (::write(ready[1], &byte, 1) < 0) {
        }
        ::close(ready[1]);
    };

    if (mode == "serve") {
        std::unique_ptr<hubtest::Service> service;
        try {
            hubtest::behaviour().codeOverride = API_OK;
            service = std::make_unique<hubtest::Service>();
        } catch (...) {
            _exit(0); // another one listens
        }
        listening();
        for (;;)
            pause();
    }

    std::unique_ptr<qv::streamlib::detail::pipe_listener> listener;
    try {
        listener = std::make_unique<qv::streamlib::detail::pipe_listener>(socketPath());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "stand-in %d: cannot listen: %s\n", static_cast<int>(getpid()), e.what());
        _exit(0);
    }
    listening();
    for (;;) {
        qv::streamlib::detail::pipe_impl<char> connection;
        try {
            connection.accept(*listener);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "stand-in %d: accept failed: %s\n", static_cast<int>(getpid()), e.what());
            _exit(1);
        }
        if (mode == "crash") {
            connection.limit(qv::streamlib::detail::timeout::fromNow(3000));
            char byte = 0;
            try {
                connection.read(&byte, 1);
            } catch (...) {
            }
            // Dies: neither the socket file nor the connection is cleaned up.
            _exit(1);
        }
        append("QV_STANDIN_REFUSED", std::to_string(connection.peerProcess()));
        connection.close();
    }
}
