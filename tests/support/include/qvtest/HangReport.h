#ifndef QVTEST_HANGREPORT_H
#define QVTEST_HANGREPORT_H

// For a test that finds one of its threads stuck. Returning from the test
// would only move the hang into a destructor (a joined thread, a future of
// std::async), where CTest's time-out ends the program and keeps none of its
// output. This names what is stuck, prints every thread's stack (gdb, when
// the machine has it) and ends the program with a failure.

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest
{

[[noreturn]] inline void reportHangAndExit(const std::string &what)
{
    std::fprintf(stderr, "HANG: %s; the stacks of every thread follow\n", what.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string self = std::to_string(getpid());
    const pid_t dumper = fork();
    if (dumper == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execlp("timeout", "timeout", "120", "gdb", "-batch", "-nx", "-p", self.c_str(), "-ex",
               "thread apply all bt", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (dumper > 0) {
        int status = 0;
        while (waitpid(dumper, &status, 0) < 0) {
        }
    }
    std::fprintf(stderr, "HANG: %s\n", what.c_str());
    std::fflush(stderr);
    _exit(1);
}

} // namespace qvtest

#endif
