#include "qv/platform/ProcessStart.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace qv
{
namespace platform
{

std::string realDirectoryOfAddress(const void *address)
{
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname)
        return std::string();
    char *real = realpath(info.dli_fname, nullptr);
    if (!real)
        return std::string();
    std::string file(real);
    std::free(real);
    std::string::size_type slash = file.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

namespace
{

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool haveActions = false;
    bool haveAttributes = false;

    ~SpawnSetup()
    {
        if (haveActions)
            posix_spawn_file_actions_destroy(&actions);
        if (haveAttributes)
            posix_spawnattr_destroy(&attributes);
    }

    int prepare()
    {
        if (int error = posix_spawn_file_actions_init(&actions))
            return error;
        haveActions = true;
        if (int error = posix_spawnattr_init(&attributes))
            return error;
        haveAttributes = true;
        for (int fd = 0; fd <= 2; ++fd) {
            if (int error =
                    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0))
                return error;
        }
        // Whatever the caller forgot to mark close-on-exec stays behind.
        if (int error = posix_spawn_file_actions_addclosefrom_np(&actions, 3))
            return error;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        if (int error = posix_spawnattr_setsigmask(&attributes, &none))
            return error;
        if (int error = posix_spawnattr_setsigdefault(&attributes, &all))
            return error;
        return posix_spawnattr_setflags(&attributes,
                                        POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
};

} // namespace

int spawnDetachedProgram(const std::string &program, long &pid)
{
    if (program.empty() || program[0] != '/')
        return EINVAL;
    SpawnSetup setup;
    if (int error = setup.prepare())
        return error;
    std::vector<char> path(program.begin(), program.end());
    path.push_back('\0');
    char *argv[] = {path.data(), nullptr};
    pid_t child = 0;
    if (int error = posix_spawn(&child, path.data(), &setup.actions, &setup.attributes, argv, environ))
        return error;
    pid = child;
    return 0;
}

void waitForProgram(long pid)
{
    // Only our own child: a SIGCHLD handler of the caller, or SIGCHLD set to
    // be ignored, may have reaped it already (ECHILD).
    int status = 0;
    while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
}

int startDetachedProgram(const std::string &program)
{
    long pid = 0;
    if (int error = spawnDetachedProgram(program, pid))
        return error;
    waitForProgram(pid);
    return 0;
}

InputReadiness inputReadiness(int fd)
{
    InputReadiness r;
    if (fd < 0) {
        r.closed = true;
        return r;
    }
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int n;
    while ((n = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    r.readable = n > 0 && (p.revents & POLLIN);
    r.closed = n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
    return r;
}

} // namespace platform
} // namespace qv
