#ifndef TARVOPKCS11_TESTS_PROCESSSTACKS_H
#define TARVOPKCS11_TESTS_PROCESSSTACKS_H

// The stacks of every thread of some processes on the standard error, for a
// test that is about to end the program because a wait did not end: a
// failure in CI then shows where each side waited. gdb does the reading;
// without it (or without leave to attach) one line says so.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace p11test
{

// Waits at most `limit` for the gdb run of one process; a gdb that hangs
// itself is killed, so the program still ends.
inline void printStacks(pid_t pid, const char *what, std::chrono::seconds limit = std::chrono::seconds(60))
{
    std::fprintf(stderr, "--- threads of %s (pid %ld) ---\n", what, static_cast<long>(pid));
    std::fflush(stderr);
    const std::string target = std::to_string(pid);
    std::vector<std::string> args = {
        "gdb", "-nx",   "-batch", "-p", target, "-ex", "set pagination off", "-ex", "thread apply all bt",
        "-ex", "detach"};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // gdb's own chatter on the standard output would mix with the test's.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t gdb = 0;
    const int rv = posix_spawnp(&gdb, "gdb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rv != 0) {
        std::fprintf(stderr, "(no stacks: gdb did not start)\n");
        return;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(gdb, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(gdb, SIGKILL);
            waitpid(gdb, &status, 0);
            std::fprintf(stderr, "(gdb did not finish within %lld s)\n", static_cast<long long>(limit.count()));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fflush(stderr);
}

} // namespace p11test

#endif
