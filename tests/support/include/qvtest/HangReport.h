#ifndef QVTEST_HANGREPORT_H
#define QVTEST_HANGREPORT_H

// For a test that finds a thread or a child process stuck. Returning from
// the test would only move the hang into a destructor (a joined thread, a
// future of std::async), and a child ended by its alarm leaves no trace of
// where it stood; CTest's time-out keeps no output at all. These print
// every thread's stack (gdb, when the machine has it) of whatever is stuck.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qvtest
{

// Every thread's stack of a running process, on standard error.
inline void printStacksOf(pid_t pid)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string target = std::to_string(pid);
    const pid_t dumper = fork();
    if (dumper == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execlp("timeout", "timeout", "120", "gdb", "-batch", "-nx", "-p", target.c_str(), "-ex",
               "thread apply all bt", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (dumper > 0) {
        int status = 0;
        while (waitpid(dumper, &status, 0) < 0) {
        }
    }
}

[[noreturn]] inline void reportHangAndExit(const std::string &what)
{
    std::fprintf(stderr, "HANG: %s; the stacks of every thread follow\n", what.c_str());
    printStacksOf(getpid());
    std::fprintf(stderr, "HANG: %s\n", what.c_str());
    std::fflush(stderr);
    _exit(1);
}

// Waits for a child process to end, at most `limit`. A child still running
// then has its stacks printed and is killed; the answer is false. `status`
// gets the child's wait status when it ended by itself.
inline bool waitForChild(pid_t child, int &status, std::chrono::milliseconds limit, const std::string &what)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child)
            return true;
        if (ended < 0)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(stderr, "HANG: %s (process %d); the stacks of its threads follow\n", what.c_str(),
                 static_cast<int>(child));
    printStacksOf(child);
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0) {
    }
    return false;
}

} // namespace qvtest

#endif
