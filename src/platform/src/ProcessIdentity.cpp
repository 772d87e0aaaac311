#include "qv/platform/ProcessIdentity.h"

#include <atomic>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv
{
namespace platform
{

namespace
{

std::atomic<pid_t> g_processId{0};
// The thread's id is valid while the process id it was asked under is the
// current one, so a thread that forks finds its new id in the child.
thread_local pid_t t_threadId = 0;
thread_local pid_t t_threadIdOf = 0;

void forgetProcessId()
{
    g_processId.store(0, std::memory_order_relaxed);
}

// The handler must exist before any id is kept, and a fork in one thread
// must never miss it while another thread registers it: it is registered
// when the object that holds this code is loaded.
int registerForkHandler()
{
    static const int registered = pthread_atfork(nullptr, nullptr, &forgetProcessId);
    return registered;
}
[[maybe_unused]] const int g_forkHandler = registerForkHandler();

} // namespace

long currentProcessId()
{
    pid_t pid = g_processId.load(std::memory_order_relaxed);
    if (pid == 0) {
        registerForkHandler();
        pid = getpid();
        g_processId.store(pid, std::memory_order_relaxed);
    }
    return static_cast<long>(pid);
}

long currentThreadId()
{
    const pid_t pid = static_cast<pid_t>(currentProcessId());
    if (t_threadIdOf != pid) {
        t_threadId = static_cast<pid_t>(syscall(SYS_gettid));
        t_threadIdOf = pid;
    }
    return static_cast<long>(t_threadId);
}

} // namespace platform
} // namespace qv
