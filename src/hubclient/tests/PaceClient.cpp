// One client process of the start pace tests, over the copy of the library
// whose "cardhub" is the stand-in: it says it is ready on the descriptor
// argv[1] names, waits until the descriptor argv[2] names ends (so that all
// clients call at once), calls Initialize and appends "<pid> <code> <ms>" to
// the file argv[3] names. Every start of cardhub goes through posix_spawn,
// which the program exports: it appends "<boot ms> <pid>" to the file
// QV_SPAWN_LOG names, then hands on.
#include <fcntl.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "hubclient/ClientStub.h"
#include "qvtest/SpawnHook.h"

namespace
{

void append(const char *path, const std::string &line)
{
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

long long bootMilliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds this thread has been runnable without a processor; 0 where
// the kernel does not tell.
long long processorWaitMs()
{
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long run = 0, wait = 0;
    if (!(in >> run >> wait))
        return 0;
    return static_cast<long long>(wait / 1000000);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int posix_spawn(pid_t *pid, const char *path,
                                                                  const posix_spawn_file_actions_t *actions,
                                                                  const posix_spawnattr_t *attributes,
                                                                  char *const argv[], char *const envp[])
{
    if (qvtest::spawnsCardhub(path))
        append(std::getenv("QV_SPAWN_LOG"), std::to_string(bootMilliseconds()) + " " + std::to_string(getpid()));
    return qvtest::nextSpawn(pid, path, actions, attributes, argv, envp);
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const int readyFd = std::atoi(argv[1]);
    const int goFd = std::atoi(argv[2]);
    const char byte = 1;
    if (::write(readyFd, &byte, 1) < 0)
        return 2;
    ::close(readyFd);
    char got = 0;
    while (::read(goFd, &got, 1) < 0 && errno == EINTR) {
    }
    ::close(goFd);
    // The time Initialize took without the time this thread waited for a
    // processor: twenty clients and a service on two loaded processors.
    const long long waitedBefore = processorWaitMs();
    const auto began = std::chrono::steady_clock::now();
    const iso24727ReturnCode code = qv::iso24727::client::ClientStub::current().Initialize();
    const long long spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count() -
        (processorWaitMs() - waitedBefore);
    append(argv[3],
           std::to_string(getpid()) + " " + std::to_string(static_cast<int>(code)) + " " + std::to_string(spent));
    return 0;
}
