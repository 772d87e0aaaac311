#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qv/platform/ProcessIdentity.h"

using qv::platform::currentProcessId;
using qv::platform::currentThreadId;

namespace
{

long kernelThreadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}

// Forks after this thread has kept its ids; the child reports through its
// exit status whether it sees its own.
void expectChildSeesItsOwnIds()
{
    const long parentPid = currentProcessId();
    const long parentTid = currentThreadId();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int faults = 0;
        if (currentProcessId() != static_cast<long>(getpid()) || currentProcessId() == parentPid)
            faults |= 1;
        if (currentThreadId() != kernelThreadId() || currentThreadId() == parentTid)
            faults |= 2;
        _exit(faults);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: parent's pid, 2: parent's thread id";
    EXPECT_EQ(currentProcessId(), parentPid);
    EXPECT_EQ(currentThreadId(), parentTid);
}

} // namespace

TEST(ProcessIdentityTest, IdsAreTheKernelsAndEachThreadHasItsOwn)
{
    EXPECT_EQ(currentProcessId(), static_cast<long>(getpid()));
    EXPECT_EQ(currentThreadId(), kernelThreadId());
    long other = 0, otherKernel = 0, otherPid = 0;
    std::thread([&] {
        other = currentThreadId();
        otherKernel = kernelThreadId();
        otherPid = currentProcessId();
    }).join();
    EXPECT_EQ(other, otherKernel);
    EXPECT_NE(other, currentThreadId());
    EXPECT_EQ(otherPid, currentProcessId());
}

TEST(ProcessIdentityTest, ChildOfAForkSeesItsOwnIds)
{
    // From the main thread, and from another thread (whose id in the child
    // is neither its own nor the process id).
    expectChildSeesItsOwnIds();
    std::thread([] { expectChildSeesItsOwnIds(); }).join();
}
