// Unloading the client library while another thread that used it still
// runs: the unloading thread's connection closes, the library really goes,
// and the other thread ends later without reaching it. The program does not
// link the library; it loads it and finds the stub by its symbol names.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "HubTestService.h"
#include "StreamTestSupport.h"

namespace
{

using Current = void *(*)();
using Terminate = int (*)(void *);

// Runs the scenario; its result is the process's exit status.
int unloadWhileAnotherThreadRuns()
{
    streamtest::RuntimeDir runtime;
    hubtest::Service service;
    void *library = dlopen(HUBCLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return 10;
    auto current = reinterpret_cast<Current>(dlsym(library, "_ZN2qv8iso247276client10ClientStub7currentEv"));
    auto terminate = reinterpret_cast<Terminate>(dlsym(library, "_ZN2qv8iso247276client10ClientStub9TerminateEv"));
    if (!current || !terminate)
        return 11;

    streamtest::Latch called(1), unloaded(1);
    int otherCode = -1;
    std::thread other([&] {
        otherCode = terminate(current());
        called.arrive();
        unloaded.wait();
    });
    called.wait();
    auto steps = [&]() -> int {
        if (otherCode != 2 || terminate(current()) != 2)
            return 12;
        if (service.connections() != 2)
            return 13;
        dlclose(library);
        if (dlopen(HUBCLIENT_LIBRARY, RTLD_NOW | RTLD_NOLOAD))
            return 14; // still loaded
        if (!service.waitEnded(1))
            return 15; // the unloading thread's connection did not close
        return 0;
    };
    int result = steps();
    unloaded.arrive();
    other.join();
    // The other thread's stub stays with its thread's slot, which is gone:
    // its connection lives until the process ends.
    if (result == 0 && service.ended() != 1)
        result = 16;
    service.stop();
    return result;
}

} // namespace

TEST(Unload, TheUnloadingThreadsConnectionClosesAndOtherThreadsEndSafely)
{
    // In a process of its own: the other thread's stub is never released,
    // which the leak check at the end of this one would report.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(unloadWhileAnotherThreadRuns());
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
